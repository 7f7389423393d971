/*
 * Feeds raw request headers to a real Beast parser and compares a one-line summary with the
 * expected text, then calls the smaller header predicates directly. `Read` carries the table: it
 * parses the bytes, has `ReadRequest` fill the record and the endpoint's header list, picks the
 * refusal from the parser's error or from the record, and prints all three. Because the summary
 * names facts that differ from their defaults, a row also fails when an unexpected fact turns up.
 */
#include "http/RequestChecks.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace QuarnelHost {
namespace {

namespace http = boost::beast::http;

// The limits of the reading cases: small enough to cross with a short header.
const TRequestLimits LIMITS{.MaxBody = 1000, .MaxHeader = 512, .MaxHeaderFields = 5};

// What reading `AHeader` gives: the refusal's label ("none" when the request is taken, "close"
// when the connection just closes), then every fact of the record that is not its default, then
// the endpoint's header list.
std::string Read(const std::string& AHeader) {
  // Both limits must be set before `put`, since the parser applies them while it reads. A declared
  // length of 1001 against a limit of 1000 therefore fails in the header, before any body byte is
  // there.
  http::request_parser<http::string_body> Parser;
  Parser.header_limit(LIMITS.MaxHeader);
  Parser.body_limit(LIMITS.MaxBody);
  boost::beast::error_code Error;
  const std::size_t Used = Parser.put(boost::asio::buffer(AHeader), Error);
  // Text that stops before the blank line leaves `need_more`, which asks for input and is no
  // verdict. `put_eof` turns it into the error of a connection that ended early, as in the
  // CutShort row.
  if (Error == http::error::need_more) Parser.put_eof(Error);
  TIncoming Incoming("127.0.0.1:1");
  // Runs after a parse error too, so a refused request still shows what the parser had taken. The
  // raw text goes along because the parser joins a folded line to `b c`, and the fold can then be
  // seen in the bytes alone.
  ReadRequest(Parser.get(), Parser, std::string_view(AHeader).substr(0, Used),
              LIMITS.MaxHeaderFields, Incoming);
  // A parser error decides first; the record is judged when parsing succeeded. `ParseRefusal` may
  // give nothing, and an error without a refusal is what prints as "close".
  const std::optional<TRefusal> Refusal = Error
                                              ? ParseRefusal(Error, TReading::Header, {}, 0, LIMITS)
                                              : HeaderRefusal(Incoming.Head, LIMITS);
  const TRequestHead& H = Incoming.Head;
  std::string Text = Refusal ? std::string(RefusalRow(Refusal->Kind).Label)
                     : Error ? "close"
                             : "none";
  // `AFact` is built by the caller even when `AShown` is false, so the optional facts below go
  // through `value_or("")`, which is valid on an empty optional.
  auto Add = [&](bool AShown, const std::string& AFact) {
    if (AShown) Text += " " + AFact;
  };
  // The version prints as 11 for HTTP/1.1. Method and target are added even when empty: in the
  // BadVersion row both are, so "malformed" is followed by three spaces and 11.
  Add(true, H.Method + " " + H.Target + " " + std::to_string(H.Version));
  Add(H.KeepAlive, "keep-alive");
  Add(true, "fields=" + std::to_string(H.Fields));
  Add(H.Hosts != 1, "hosts=" + std::to_string(H.Hosts));
  Add(!H.Host.empty(), "host=" + H.Host);
  Add(!H.Referer.empty(), "referer=" + H.Referer);
  Add(!H.Agent.empty(), "agent=" + H.Agent);
  Add(H.TransferEncoding.has_value(), "coding=" + H.TransferEncoding.value_or(""));
  Add(H.Expect.has_value(), "expect=" + H.Expect.value_or(""));
  Add(H.HasLength, "length=" + std::to_string(H.Length));
  Add(H.Chunked, "chunked");
  Add(H.Folded, "folded");
  Add(!H.Origin.empty(), "origin=" + H.Origin);
  Add(!H.IfNoneMatch.empty(), "if-none-match=" + H.IfNoneMatch);
  Add(!H.Range.empty(), "range=" + H.Range);
  Add(!H.Authorization.empty(), "authorization=" + H.Authorization);
  Add(H.LoggedTarget() != H.Target, "logged=" + std::string(H.LoggedTarget()));
  Text += " |";
  // This list has one entry per name with repeated values joined, while `Fields` counts lines: two
  // X-A lines add 2 to the count and one entry `X-A: 1, 2` here.
  for (const auto& [Name, Value] : Incoming.Request.GetHeaders().GetFields())
    Text += " " + Name + ": " + Value + ";";
  return Text;
}

struct TReadCase {
  // Becomes part of the test's name through the generator behind the table, so it must be unique
  // there and made of letters, digits or underscores.
  const char* Name;
  std::string Header;
  std::string Read;  // what `Read` gives
};

class RequestReading : public testing::TestWithParam<TReadCase> {};

TEST_P(RequestReading, MakesOneRecordAndRefusesByItsRules) {
  EXPECT_EQ(Read(GetParam().Header), GetParam().Read);
}

// FieldsPastTheCapAreNotCopied sends six fields against a cap of 5: all six are counted, which
// brings the refusal, but `e` is missing from the list. HeaderOverTheLimit passes 512 bytes with a
// 600-byte value, so Host alone survives. In AnswerFactsJoinedLogFactsFirst the record joins both
// If-None-Match values but keeps the first Referer, while the list joins both. Without a Host,
// HTTP/1.0 is taken and HTTP/1.1 refused.
INSTANTIATE_TEST_SUITE_P(
    Headers, RequestReading,
    testing::Values(
        TReadCase{"PlainGet", "GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n",
                  "none GET /a?b 11 keep-alive fields=1 host=x | Host: x;"},
        TReadCase{"RepeatedFieldsJoinedInOrder",
                  "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nAccept: t\r\nx-a: 2\r\n\r\n",
                  "none GET / 11 keep-alive fields=4 host=x | Host: x; X-A: 1, 2; Accept: t;"},
        TReadCase{"AnswerFactsJoinedLogFactsFirst",
                  "GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"a\"\r\nIf-None-Match: "
                  "\"b\"\r\nReferer: r1\r\nReferer: r2\r\n\r\n",
                  "none GET / 11 keep-alive fields=5 host=x referer=r1 "
                  "if-none-match=\"a\", \"b\" | Host: x; If-None-Match: \"a\", \"b\"; "
                  "Referer: r1, r2;"},
        TReadCase{"ChunkedPost",
                  "POST /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nOrigin: "
                  "https://a.example\r\nConnection: close\r\n\r\n",
                  "none POST /u 11 fields=4 host=x coding=chunked chunked "
                  "origin=https://a.example | Host: x; Transfer-Encoding: chunked; Origin: "
                  "https://a.example; Connection: close;"},
        TReadCase{"LengthAndExpect",
                  "POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: "
                  "100-continue\r\n\r\n",
                  "none POST /u 11 keep-alive fields=3 host=x expect=100-continue length=5 | "
                  "Host: x; Content-Length: 5; Expect: 100-continue;"},
        TReadCase{"AuthorizationJoinedSignatureHiddenFromTheLog",
                  "POST /u?exp=1&kid=k&sig=SECRET&b=sig HTTP/1.1\r\nHost: x\r\n"
                  "Authorization: Bearer t1\r\nauthorization: Basic x\r\n\r\n",
                  "none POST /u?exp=1&kid=k&sig=SECRET&b=sig 11 keep-alive fields=3 host=x "
                  "authorization=Bearer t1, Basic x logged=/u?exp=1&kid=k&sig=-&b=sig | Host: x; "
                  "Authorization: Bearer t1, Basic x;"},
        TReadCase{"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n",
                  "none GET / 10 fields=0 hosts=0 |"},
        TReadCase{"Http10OtherExpectation",
                  "GET / HTTP/1.0\r\nExpect: 200-ok\r\nConnection: keep-alive\r\n\r\n",
                  "none GET / 10 keep-alive fields=2 hosts=0 expect=200-ok | Expect: 200-ok; "
                  "Connection: keep-alive;"},
        TReadCase{"Folded", "GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n c\r\n\r\n",
                  "malformed GET / 11 keep-alive fields=2 host=x folded | Host: x; X-A: b c;"},
        TReadCase{"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n",
                  "malformed GET / 11 keep-alive fields=0 hosts=0 |"},
        TReadCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                  "malformed GET / 11 keep-alive fields=2 hosts=2 host=a | Host: a, b;"},
        TReadCase{"InvalidHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                  "malformed GET / 11 keep-alive fields=1 host=a b | Host: a b;"},
        TReadCase{"FieldsPastTheCapAreNotCopied",
                  "GET / HTTP/1.1\r\nHost: x\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5\r\n\r\n",
                  "header_too_large GET / 11 keep-alive fields=6 host=x | Host: x; a: 1; b: 2; "
                  "c: 3; d: 4;"},
        TReadCase{"ChunkedAndLength",
                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  "Content-Length: 5\r\n\r\n",
                  "malformed POST / 11 fields=2 host=x coding=chunked | Host: x; "
                  "Transfer-Encoding: chunked;"},
        TReadCase{"UnsupportedCoding",
                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                  "malformed POST / 11 keep-alive fields=2 host=x coding=gzip, chunked chunked "
                  "| Host: x; Transfer-Encoding: gzip, chunked;"},
        TReadCase{"ChunkedTwice",
                  "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n",
                  "malformed POST / 11 fields=2 host=x coding=chunked | Host: x; "
                  "Transfer-Encoding: chunked;"},
        TReadCase{"OtherExpectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 200-ok\r\n\r\n",
                  "malformed GET / 11 keep-alive fields=2 host=x expect=200-ok | Host: x; "
                  "Expect: 200-ok;"},
        TReadCase{"BodyOverTheLimit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
                  "body_too_large POST / 11 fields=2 host=x length=0 | Host: x; "
                  "Content-Length: 1001;"},
        TReadCase{"HeaderOverTheLimit",
                  "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(600, 'a') + "\r\n\r\n",
                  "header_too_large GET / 11 fields=1 host=x | Host: x;"},
        TReadCase{"BadVersion", "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
                  "malformed   11 fields=0 hosts=0 |"},
        TReadCase{"CutShort", "GET / HTTP/1.1\r\nHost: x\r\n",
                  "close GET / 11 fields=0 hosts=0 |"}),
    [](const testing::TestParamInfo<TReadCase>& AInfo) { return AInfo.param.Name; });

TEST(IsValidHostValue, TakesNamesAddressesAndPortsOnly) {
  // An empty value and an empty port (`host:`) both pass. Outside brackets a single colon may
  // introduce the port, so `a:b:c` fails below, and an escape needs two hex digits.
  for (const char* Good : {"", "example.com", "example.com:8080", "127.0.0.1:0", "[::1]",
                           "[::1]:80", "[v1.x:y]", "a-b_c~d", "%41b", "host:"})
    EXPECT_TRUE(IsValidHostValue(Good)) << Good;
  for (const char* Bad : {"a b", "a/b", "a@b", "a:b:c", "a:8x", "[::1", "[::1]x", "[zz]", "%4",
                          "%zz", "[v1]", "a\"b", "\xc3\xa9"})
    EXPECT_FALSE(IsValidHostValue(Bad)) << Bad;
}

// The place of chunked decides. Last in a list after another coding it is Unsupported; followed by
// another coding, repeated or absent, the value is Invalid. Letter case, spaces and empty list
// elements make no difference.
TEST(ClassifyTransferEncoding, OnlyALoneChunkedFramesABody) {
  const std::pair<const char*, TTransferCoding> CASES[] = {
      {"chunked", TTransferCoding::Chunked},
      {"Chunked", TTransferCoding::Chunked},
      {" chunked , ", TTransferCoding::Chunked},
      {"gzip, chunked", TTransferCoding::Unsupported},
      {"chunked, identity", TTransferCoding::Invalid},
      {"gzip", TTransferCoding::Invalid},
      {"xchunked", TTransferCoding::Invalid},
      {"chunked, chunked", TTransferCoding::Invalid},
      {"", TTransferCoding::Invalid},
  };
  for (const auto& [Value, Coding] : CASES)
    EXPECT_EQ(ClassifyTransferEncoding(true, Value), Coding) << Value;
  // The first argument says whether the header was sent, which separates a missing header (None)
  // from one sent empty (Invalid, in the table).
  EXPECT_EQ(ClassifyTransferEncoding(false, ""), TTransferCoding::None);
}

// The value is read as a list: an empty element beside the expectation is ignored, but a second
// element, a parameter or an empty value is refused.
TEST(IsContinueExpectation, RefusesEveryOtherExpectation) {
  for (const char* Good : {"100-continue", "100-Continue", " 100-continue ,"})
    EXPECT_TRUE(IsContinueExpectation(Good)) << Good;
  for (const char* Bad : {"", "200-ok", "100-continue, x", "100-continue=1"})
    EXPECT_FALSE(IsContinueExpectation(Bad)) << Bad;
}

// A line counts as folded when it starts with a space or a tab; the space inside `b c` does not
// count.
TEST(HasFoldedLine, FindsContinuationLines) {
  EXPECT_FALSE(HasFoldedLine("GET / HTTP/1.1\r\nHost: x\r\nA: b c\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n"));
  EXPECT_TRUE(HasFoldedLine("GET / HTTP/1.1\r\nA: b\r\n\tc\r\nHost: x\r\n\r\n"));
}

TEST(StartsWithLastChunkLine, TellsTheTrailerFromAChunkLine) {
  // The last chunk's size may have several zeros and an extension, and the line break that closes
  // the previous chunk's data may stand before it.
  for (const char* Trailer : {"0\r\nX: y", "\r\n0\r\nX", "000;ext=1\r\nX"})
    EXPECT_TRUE(StartsWithLastChunkLine(Trailer)) << Trailer;
  // A `0` without its line end is not enough, as more bytes could still follow it; `10` is a size
  // of sixteen, and a bare line break holds no size.
  for (const char* Chunk : {"0", "0;ext", "10\r\n", "5;a\r\n", "\r\n", "", "x\r\n"})
    EXPECT_FALSE(StartsWithLastChunkLine(Chunk)) << Chunk;
}

}  // namespace
}  // namespace QuarnelHost
