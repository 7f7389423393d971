/*
 * Runs the multipart decoder over bodies held in strings and checks the parts, classes, header
 * fields, errors and source positions that come out. The framing tests render a whole decoding run
 * as a list of strings and repeat it on several kinds of stream, so that a delimiter has to be
 * recognized however the reads cut it up. The fixture tests drive one decoder step by step:
 * boundary and source first, then `ReadHeader`, then `ReadBody`, which hands back the decoder for
 * the next part. The last tests call the classification directly, without a source.
 */
#include "mime/MessageCoderMIME.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "mime/HeaderParams.h"
#include "mime/ShortReadStream.h"

namespace mime {
namespace {

// Drives decoders over `ASource` as a caller does, rendering each part as
// "<class>:<name>=<body>" and the end as "EOF" or "ERROR".
std::vector<std::string> DecodeAll(rtl::TStream& ASource, const std::string& ABoundary) {
  // "EOF" stands for a `ReadHeader` that met no further part, "END" for a `ReadBody` that stopped
  // at the close delimiter, and "ERROR" for an `EMIMEFormatError`. Other exceptions pass through
  // and fail the test. Parts rendered before an error stay in the list, so a case can demand that
  // the earlier ones were still delivered.
  std::vector<std::string> Parts;
  auto Decoder = std::make_unique<TMessageDecoderMIME>();
  try {
    for (;;) {
      // On a decoder handed back by `ReadBody` this changes nothing, because it already carries
      // the same boundary; a newly made one needs both calls.
      Decoder->SetMIMEBoundary(ABoundary);
      Decoder->SetSourceStream(&ASource);
      Decoder->ReadHeader();
      const std::string Name =
          ExtractHeaderParam(Decoder->GetHeaders().GetValue("Content-Disposition"), "name",
                             THeaderQuotingType::qtMIME);
      switch (Decoder->GetPartType()) {
        case TMessageCoderPartType::ptEOF:
          Parts.push_back("EOF");
          return Parts;
        case TMessageCoderPartType::ptIgnore:
          Parts.push_back("I:" + Name);
          // The ignored part's body is still unread. A new decoder does not start at a header, so
          // its `ReadHeader` first seeks the next delimiter line and thereby passes over that
          // body. Lines of a nested multipart such as "--inner" do not match the outer boundary
          // and are skipped with it.
          Decoder = std::make_unique<TMessageDecoderMIME>();
          continue;
        case TMessageCoderPartType::ptText:
        case TMessageCoderPartType::ptAttachment: {
          rtl::TStringStream Body;
          bool MsgEnd = false;
          std::unique_ptr<TMessageDecoder> Next = Decoder->ReadBody(Body, MsgEnd);
          // The old decoder keeps its part type after `ReadBody`, so the class can still be read
          // here; after the `reset` below it would be gone.
          const char* Class = Decoder->GetPartType() == TMessageCoderPartType::ptText ? "T:" : "A:";
          Parts.push_back(Class + Name + "=" + Body.DataString());
          if (MsgEnd) {
            EXPECT_EQ(Next, nullptr);
            Parts.push_back("END");
            return Parts;
          }
          // `ReadBody` returns the base class, but `SetMIMEBoundary` at the top of the loop needs
          // the MIME decoder. The handed back decoder stands right behind a delimiter line already
          // consumed, so it must be the one to continue: a new one would seek another delimiter
          // and lose a part.
          Decoder.reset(dynamic_cast<TMessageDecoderMIME*>(Next.release()));
          EXPECT_NE(Decoder, nullptr);
          if (!Decoder) return Parts;
        }
      }
    }
  } catch (const EMIMEFormatError&) {
    Parts.push_back("ERROR");
  }
  return Parts;
}

struct TFramingCase {
  const char* Label;
  std::string Boundary;
  std::string Body;
  std::vector<std::string> Expected;
};

void PrintTo(const TFramingCase& ACase, std::ostream* AOut) { *AOut << ACase.Label; }

// The second CRLF is the empty line that closes the header block, so whatever a case appends next
// is the first byte of the body.
std::string Field(const std::string& AName) {
  return "Content-Disposition: form-data; name=\"" + AName + "\"\r\n\r\n";
}

std::string BigContent() {
  // Near-delimiter lines across several read blocks: "--" with every prefix of the boundary.
  const std::string Boundary = "frontier";
  // `I` stops at 7, so the longest prefix is "frontie" and no line is a full delimiter. The even
  // rounds add a bare "--" line and an empty line. The text is the same on each call, which lets
  // the table build the body and the expected result from separate calls.
  std::string Content;
  while (Content.size() < 200 * 1024)
    for (std::size_t I = 0; I < Boundary.size(); ++I)
      Content += "--" + Boundary.substr(0, I) + (I % 2 ? "\r\n" : "\r\n--\r\n\r\n");
  return Content;
}

// Parts whose delimiter lines fall on every offset around the end of the first read block.
std::string StraddlingBody(std::vector<std::string>& AExpected) {
  std::string Body;
  // Counted from the start of the body, the closing "\r\n--frontier \r\n" takes 15 bytes. With
  // 65516 bytes of content it ends at 65531, still inside the first 65536; with 65540 it starts
  // past them. The sizes between move the edge through each of its bytes.
  for (std::size_t Size = 65536 - 20; Size <= 65536 + 4; ++Size) {
    const std::string Content(Size, 'x');
    Body += "--frontier \r\n" + Field("x") + Content + "\r\n";
    AExpected.push_back("T:x=" + Content);
  }
  // The CRLF that belongs to this delimiter was already added behind the last content, and so is
  // not part of the expected text.
  Body += "--frontier--";
  AExpected.push_back("END");
  return Body;
}

// Builds the table at run time because the large cases are computed. Some rows hold more than 256
// KiB, which is why a failing case is printed by its label alone.
std::vector<TFramingCase> FramingCases() {
  // The CRLF before a delimiter line belongs to the delimiter, so "one\r\n--frontier" gives "one".
  // A delimiter counts only at the start of the source or right after a CRLF: "x--frontier" and a
  // "--frontier" after a lone LF stay content. In "EmptyBodies" the second delimiter follows the
  // header's empty line directly and still closes the part. At the end of the source
  // "--frontier--" needs no CRLF, but a plain "--frontier" does. A boundary that is empty, over 70
  // characters or holds a line break ends in "EOF", not in an error.
  std::vector<TFramingCase> Cases = {
      {"TwoParts",
       "frontier",
       "--frontier\r\n" + Field("a") + "one\r\n--frontier\r\n" + Field("b") +
           "two\r\n--frontier--\r\n",
       {"T:a=one", "T:b=two", "END"}},
      {"PreambleAndEpilogue",
       "frontier",
       "preamble --frontier\r\n\r\n--frontier\r\n" + Field("a") +
           "one\r\n--frontier--\r\nepilogue\r\n--frontier\r\n" + Field("b") + "x\r\n",
       {"T:a=one", "END"}},
      {"TransportPadding",
       "frontier",
       "--frontier \t \r\n" + Field("a") + "one\r\n--frontier\t\r\n" + Field("b") +
           "two\r\n--frontier--  \r\n",
       {"T:a=one", "T:b=two", "END"}},
      {"LineBreaksInsideBodyStay",
       "frontier",
       "--frontier\r\n" + Field("a") + "\r\n one\r\ntwo \r\n\r\n\r\n--frontier--",
       {"T:a=\r\n one\r\ntwo \r\n\r\n", "END"}},
      {"LookAlikesAreContent",
       "frontier",
       "--frontier\r\n" + Field("a") +
           "x--frontier\r\n\r\n--frontie\r\n--frontierX\r\n--frontier-x\r\n-frontier\r\n"
           "--FRONTIER\r\n\n--frontier\r\n--frontier--",
       {"T:a=x--frontier\r\n\r\n--frontie\r\n--frontierX\r\n--frontier-x\r\n-frontier\r\n"
        "--FRONTIER\r\n\n--frontier",
        "END"}},
      {"EmptyBodies",
       "frontier",
       "--frontier\r\n" + Field("a") + "\r\n--frontier\r\n" + Field("b") + "--frontier\r\n" +
           Field("c") + "--frontier--",
       {"T:a=", "T:b=", "T:c=", "END"}},
      {"HeaderBlockClosedByDelimiter",
       "frontier",
       "--frontier\r\nContent-Disposition: form-data; name=\"a\"\r\n--frontier\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n--frontier--",
       {"T:a=", "T:b=", "END"}},
      {"PartWithoutHeaders",
       "frontier",
       "--frontier\r\n\r\nbare\r\n--frontier--",
       {"T:=bare", "END"}},
      {"BoundaryWithBchars",
       "'()+_,-./:=? x",
       "--'()+_,-./:=? x\r\n" + Field("a") + "one\r\n--'()+_,-./:=? x--",
       {"T:a=one", "END"}},
      {"Boundary70",
       std::string(70, 'b'),
       "--" + std::string(70, 'b') + "\r\n" + Field("a") + "one\r\n--" + std::string(70, 'b') +
           "--",
       {"T:a=one", "END"}},
      {"Boundary71",
       std::string(71, 'b'),
       "--" + std::string(71, 'b') + "\r\n" + Field("a") + "one\r\n--" + std::string(71, 'b') +
           "--",
       {"EOF"}},
      {"EmptyBoundary", "", "--\r\n" + Field("a") + "one\r\n----", {"EOF"}},
      {"BoundaryWithLineBreak", "a\r\nb", "--a\r\nb\r\n" + Field("a") + "x\r\n--a\r\nb--", {"EOF"}},
      {"EmptySource", "frontier", "", {"EOF"}},
      {"NoDelimiter", "frontier", "just some text\r\n--front\r\n", {"EOF"}},
      {"BareLineFeedsFrameNothing",
       "frontier",
       "--frontier\n" + Field("a") + "one\n--frontier--\n",
       {"EOF"}},
      {"DelimiterCutOffAtEnd", "frontier", "--frontier", {"EOF"}},
      {"EndsInsideBody",
       "frontier",
       "--frontier\r\n" + Field("a") + "one\r\n--frontier\r\n" + Field("b") + "cut off",
       {"T:a=one", "ERROR"}},
      {"EndsInsideHeaderBlock",
       "frontier",
       "--frontier\r\n" + Field("a") + "one\r\n--frontier\r\nContent-Disposition: form",
       {"T:a=one", "ERROR"}},
      {"EndsAfterDelimiterLine",
       "frontier",
       "--frontier\r\n" + Field("a") + "one\r\n--frontier\r\n",
       {"T:a=one", "ERROR"}},
      {"Classes",
       "frontier",
       "--frontier\r\nContent-Type: multipart/mixed; boundary=inner\r\n"
       "Content-Disposition: form-data; name=\"nested\"\r\n\r\n--inner\r\n\r\nx\r\n--inner--\r\n"
       "--frontier\r\nContent-Type: image/png\r\n\r\npng\r\n"
       "--frontier\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
       "--frontier\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.jpg\"\r\n"
       "Content-Type: image/jpeg\r\n\r\njpg\r\n"
       "--frontier\r\nContent-Disposition: form-data; name=\"photo\"\r\n"
       "Content-Type: image/jpeg\r\n\r\nnot a file\r\n"
       "--frontier\r\nContent-Disposition: attachment; filename*=UTF-8''b.bin\r\n\r\nbin\r\n"
       "--frontier--",
       {"I:nested", "I:", "T:=plain", "A:f=jpg", "T:photo=not a file", "A:=bin", "END"}},
      {"BigContent",
       "frontier",
       "--frontier\r\n" + Field("big") + BigContent() + "\r\n--frontier--",
       {"T:big=" + BigContent(), "END"}},
  };
  TFramingCase Straddling{"DelimitersAcrossReadBlocks", "frontier", "", {}};
  // Fills `Straddling.Expected` by reference along with the body, so the two cannot drift apart.
  Straddling.Body = StraddlingBody(Straddling.Expected);
  Cases.push_back(std::move(Straddling));
  // A file part's content is searched and copied in slices of 256 KiB: delimiters that end
  // each possible number of bytes past a slice's edge, and transport padding longer than a slice.
  constexpr std::size_t SLICE = 256 * 1024;
  TFramingCase SliceEdges{"DelimitersAcrossSliceEdges", "frontier", "", {}};
  // "\r\n--frontier\r\n" is 14 bytes long. With `Short` 0 it starts exactly at the slice edge,
  // with 13 only its final LF lies past the edge, and with 14 it ends on the edge. A boundary of
  // another length would need another upper bound here.
  for (std::size_t Short = 0; Short <= 14; ++Short) {
    const std::string Name = "s" + std::to_string(Short);
    const std::string Content(SLICE - Short, 'x');
    SliceEdges.Body += "--frontier\r\n" + Field(Name) + Content + "\r\n";
    SliceEdges.Expected.push_back("T:" + Name + "=" + Content);
  }
  SliceEdges.Body += "--frontier--";
  SliceEdges.Expected.push_back("END");
  Cases.push_back(std::move(SliceEdges));
  // The candidate starts right after "x" and its padding outlasts a slice, so the search can
  // neither confirm it nor release any byte before it. The decoder then has to give up slicing and
  // decide on all it has read; otherwise it would make no progress.
  Cases.push_back({"PaddingLongerThanASlice",
                   "frontier",
                   "--frontier\r\n" + Field("p") + "x\r\n--frontier" +
                       std::string(SLICE + 1000, ' ') + "\r\n" + Field("q") + "y\r\n--frontier--",
                   {"T:p=x", "T:q=y", "END"}});
  return Cases;
}

// Each case through a memory stream and through streams read in blocks, 1 and 7 bytes at a time.
class FramingTest
    : public ::testing::TestWithParam<std::tuple<TFramingCase, testing::TSourceKind>> {};

TEST_P(FramingTest, DecodesParts) {
  const auto& [Case, Kind] = GetParam();
  // Decoding moves the stream's position, so each run gets a source of its own.
  const std::unique_ptr<rtl::TStream> Source = testing::NewSource(Case.Body, Kind);
  EXPECT_EQ(DecodeAll(*Source, Case.Boundary), Case.Expected);
}

// Runs each framing case on each source kind, with the two labels joined by "_" as the test name;
// the pair has to be unique.
INSTANTIATE_TEST_SUITE_P(Cases, FramingTest,
                         ::testing::Combine(::testing::ValuesIn(FramingCases()),
                                            ::testing::ValuesIn(testing::SOURCE_KINDS)),
                         [](const auto& AInfo) {
                           return std::string(std::get<0>(AInfo.param).Label) + "_" +
                                  std::get<1>(AInfo.param).Label;
                         });

class DecoderTest : public ::testing::Test {
 protected:
  // The decoder keeps only a pointer to `ASource`. Declare the stream before the decoder in a
  // test, so that it is destroyed after it.
  std::unique_ptr<TMessageDecoderMIME> NewDecoder(rtl::TStream& ASource) {
    auto Decoder = std::make_unique<TMessageDecoderMIME>();
    Decoder->SetMIMEBoundary("frontier");
    Decoder->SetSourceStream(&ASource);
    return Decoder;
  }
};

TEST_F(DecoderTest, LeavesTheSourceAtEachBodyAndAfterTheClose) {
  const std::string Header = "--frontier\r\n" + Field("a");
  rtl::TStringStream Source(Header + "one\r\n--frontier--\r\nepilogue");
  auto Decoder = NewDecoder(Source);
  Decoder->ReadHeader();
  // `ReadHeader` may read ahead to find the end of the block, but it has to give back what it did
  // not use: the source then stands on the first byte of the body.
  EXPECT_EQ(Source.GetPosition(), static_cast<std::int64_t>(Header.size()));
  rtl::TStringStream Body;
  bool MsgEnd = false;
  EXPECT_EQ(Decoder->ReadBody(Body, MsgEnd), nullptr);
  EXPECT_TRUE(MsgEnd);
  // 17 is "one" (3), the CRLF of the delimiter (2) and "--frontier--" (12). The CRLF behind the
  // close delimiter is not consumed, so the caller finds "\r\nepilogue" next.
  EXPECT_EQ(Source.GetPosition(), static_cast<std::int64_t>(Header.size() + 17));
}

TEST_F(DecoderTest, ReadsHeaderFields) {
  rtl::TStringStream Source(
      "--frontier\r\ncontent-disposition: form-data;\r\n\tname=\"a\"\r\n"
      "not a field\r\nX=Y: dropped\r\n  orphan continuation\r\nContent-Type:  text/x  \r\n"
      "Content-Type: text/second\r\n\r\nbody\r\n--frontier--");
  auto Decoder = NewDecoder(Source);
  Decoder->ReadHeader();
  const rtl::TStrings& Headers = Decoder->GetHeaders();
  // Unfolding removes only the CRLF; the tab that started the continuation line stays in the
  // value.
  EXPECT_EQ(Headers.GetValue("Content-Disposition"), "form-data;\tname=\"a\"");
  EXPECT_EQ(Headers.GetValue("CONTENT-TYPE"), "text/x");
  EXPECT_EQ(Decoder->GetHeaderValue("CONTENT-TYPE"), "text/x");
  EXPECT_EQ(Decoder->GetHeaderValue("X-Absent"), "");
  // The disposition and both Content-Type fields. "not a field" has no ":", and "X=Y: dropped" has
  // a "=" before it, since entries are kept as "Name=value" and such a name could not be told from
  // its value. The continuation line goes with the line it belongs to instead of joining the field
  // before.
  EXPECT_EQ(Headers.GetCount(), 3);
  EXPECT_EQ(Decoder->GetPartType(), TMessageCoderPartType::ptText);
}

TEST_F(DecoderTest, TheFirstFieldOfEachNameClassifiesThePart) {
  // Taken from the later fields, the part would be nested multipart (ignored) or a file.
  rtl::TStringStream Source(
      "--frontier\r\ncontent-type: text/plain\r\nContent-Disposition: form-data; name=\"a\"\r\n"
      "Content-Type: multipart/mixed; boundary=x\r\n"
      "CONTENT-DISPOSITION: form-data; name=\"b\"; filename=\"b\"\r\n\r\nbody\r\n--frontier--");
  auto Decoder = NewDecoder(Source);
  Decoder->ReadHeader();
  // Names are compared without regard to case, so "CONTENT-DISPOSITION" is a repeat of the earlier
  // field and its file name has no effect.
  EXPECT_EQ(Decoder->GetPartType(), TMessageCoderPartType::ptText);
}

TEST_F(DecoderTest, HeadersFollowTheTextListRules) {
  rtl::TStringStream Source("--frontier\r\nContent-Type: text/a\r\nX-One: 1\r\n\r\n--frontier--");
  auto Decoder = NewDecoder(Source);
  Decoder->ReadHeader();
  rtl::TStrings& Headers = Decoder->GetHeaders();
  // Replaces the entry in place and takes over the new spelling of the name, which is why entry 0
  // reads "content-type=text/b" below.
  Headers.SetValue("content-type", "text/b");
  Headers.SetValue("X-New", "2");
  // Setting an empty value removes the entry: two parsed fields and one added make three, and this
  // leaves two.
  Headers.SetValue("x-one", "");
  EXPECT_EQ(Headers.GetCount(), 2);
  EXPECT_EQ(Headers.Get(0), "content-type=text/b");
  EXPECT_EQ(Headers.GetValue("X-NEW"), "2");
  EXPECT_EQ(Headers.IndexOfName("x-one"), -1);
  EXPECT_THROW(Headers.Get(2), rtl::EListError);
  Headers.SetCaseSensitive(true);
  // The stored name is "X-New", so once case counts "X-NEW" no longer finds it.
  EXPECT_EQ(Headers.GetValue("X-NEW"), "");
}

TEST_F(DecoderTest, CallsOutOfOrderAreRefused) {
  rtl::TStringStream Source("--frontier\r\n\r\none\r\n--frontier\r\n\r\ntwo\r\n--frontier--");
  auto Decoder = NewDecoder(Source);
  rtl::TStringStream Body;
  bool MsgEnd = false;
  EXPECT_THROW(Decoder->ReadBody(Body, MsgEnd), std::logic_error);
  Decoder->ReadHeader();
  std::unique_ptr<TMessageDecoder> Next = Decoder->ReadBody(Body, MsgEnd);
  // The source already stands behind the next delimiter line. Another read through this decoder
  // would take bytes that belong to `Next`, so both calls are refused.
  EXPECT_THROW(Decoder->ReadBody(Body, MsgEnd), std::logic_error);
  EXPECT_THROW(Decoder->ReadHeader(), std::logic_error);
  // A missing source is reported before the boundary is looked at; otherwise this decoder, which
  // has no boundary either, would quietly report the end of the message.
  EXPECT_THROW(TMessageDecoderMIME().ReadHeader(), std::logic_error);
  ASSERT_NE(Next, nullptr);
}

TEST_F(DecoderTest, AfterTheEndEveryCallReportsTheEnd) {
  rtl::TStringStream Source("no parts");
  auto Decoder = NewDecoder(Source);
  Decoder->ReadHeader();
  // The end is final: a second `ReadHeader` returns early, and `CheckAndSetType` leaves the type
  // at `ptEOF` even for values that would otherwise make a text part.
  Decoder->ReadHeader();
  Decoder->CheckAndSetType("text/plain", "");
  EXPECT_EQ(Decoder->GetPartType(), TMessageCoderPartType::ptEOF);
  rtl::TStringStream Body;
  bool MsgEnd = false;
  // At the end `ReadBody` does not throw. It sets the flag and writes nothing, so a loop that
  // tests only `MsgEnd` still stops.
  EXPECT_EQ(Decoder->ReadBody(Body, MsgEnd), nullptr);
  EXPECT_TRUE(MsgEnd);
  EXPECT_EQ(Body.GetSize(), 0);
}

TEST_F(DecoderTest, ReadHeaderAgainPassesOverTheBody) {
  rtl::TStringStream Source("--frontier\r\n" + Field("a") + "one\r\n--frontier\r\n" + Field("b") +
                            "two\r\n--frontier--");
  auto Decoder = NewDecoder(Source);
  Decoder->ReadHeader();
  // The decoder is inside the body of "a", so this call seeks the next delimiter line, discards
  // the content before it, and replaces the header list with that of "b".
  Decoder->ReadHeader();
  EXPECT_EQ(Decoder->GetHeaders().GetValue("Content-Disposition"), "form-data; name=\"b\"");
}

TEST_F(DecoderTest, OwnershipOfTheSourcePassesToTheNextDecoder) {
  auto* Source =
      new rtl::TStringStream("--frontier\r\n\r\none\r\n--frontier\r\n\r\ntwo\r\n--frontier--");
  auto Decoder = NewDecoder(*Source);
  // From here on the decoder deletes the stream in its destructor, so the test must not delete it
  // itself.
  Decoder->SetFreeSourceStream(true);
  Decoder->ReadHeader();
  rtl::TStringStream Body;
  bool MsgEnd = false;
  std::unique_ptr<TMessageDecoder> Next = Decoder->ReadBody(Body, MsgEnd);
  ASSERT_NE(Next, nullptr);
  // Exactly one decoder may hold the flag. If both kept it, the stream would be deleted twice; if
  // neither did, it would leak.
  EXPECT_FALSE(Decoder->GetFreeSourceStream());
  EXPECT_TRUE(Next->GetFreeSourceStream());
  Decoder.reset();
  Next->ReadHeader();  // the source is still alive; the leak check sees it freed with `Next`
  EXPECT_EQ(Next->GetPartType(), TMessageCoderPartType::ptText);
}

TEST(HeaderLimits, RefuseTheFirstHeaderBlockPastThemOnEverySource) {
  // Header blocks, counted to the end of the line that closes them: the first part's is its
  // empty line (2 bytes, no lines); the second's "X-A: 1", "X-B: 22" and the empty line (19
  // bytes, 2 lines); the last's one line of 102 bytes closed by the close delimiter (114 bytes).
  const std::string Body =
      "--frontier\r\n\r\nfirst\r\n--frontier\r\nX-A: 1\r\nX-B: 22\r\n\r\nsecond\r\n--frontier\r\n" +
      std::string(100, 'h') + "\r\n--frontier--";
  // `Parts` is also the index of the refused part. Lines are counted before they are parsed, so
  // the "h" line counts although it has no ":" and yields no field. A limit is the largest value
  // still accepted: 114 bytes pass and 113 do not.
  const struct {
    const char* Label;
    std::size_t MaxLines, MaxBytes;
    std::size_t Parts;  // read before the refusal (3: none)
    const char* Refusal;
  } CASES[] = {
      {"no limits", SIZE_MAX, SIZE_MAX, 3, ""},
      {"exactly the largest header", 2, 114, 3, ""},
      {"one line too many", 1, SIZE_MAX, 1, "more than 1 header lines"},
      {"one byte too many for the second", 2, 18, 1, "a header larger than 18 bytes"},
      {"one byte too many for the last", 2, 113, 2, "a header larger than 113 bytes"},
      {"a limit below the empty line", 2, 1, 0, "a header larger than 1 bytes"},
  };
  for (const auto& Case : CASES) {
    for (const auto& Kind : testing::SOURCE_KINDS) {
      SCOPED_TRACE(std::string(Case.Label) + " " + Kind.Label);
      const std::unique_ptr<rtl::TStream> Source = testing::NewSource(Body, Kind);
      auto Decoder = std::make_unique<TMessageDecoderMIME>();
      Decoder->SetMIMEBoundary("frontier");
      Decoder->SetHeaderLimits(Case.MaxLines, Case.MaxBytes);
      Decoder->SetSourceStream(Source.get());
      std::size_t Parts = 0;
      std::string Refusal;
      try {
        // `Parts` goes up only after a body has been read, so a refusal in `ReadHeader` leaves it
        // at the number of parts completed. At the close delimiter `ReadBody` returns null, and
        // `MsgEnd` ends the loop before the empty pointer is used.
        for (bool MsgEnd = false; !MsgEnd; ++Parts) {
          Decoder->ReadHeader();
          rtl::TStringStream Content;
          // Handed back decoders keep the limits: the loop sets them only on the first.
          Decoder.reset(
              static_cast<TMessageDecoderMIME*>(Decoder->ReadBody(Content, MsgEnd).release()));
        }
      } catch (const rtl::ELimitExceeded& E) {
        Refusal = E.Message();
      }
      EXPECT_EQ(Parts, Case.Parts);
      EXPECT_NE(Refusal.find(Case.Refusal), std::string::npos) << Refusal;
      // An empty expected text is found in any message, so the check above alone would accept an
      // unexpected refusal. This one demands a message exactly when the case names one.
      EXPECT_EQ(Refusal.empty(), *Case.Refusal == '\0') << Refusal;
    }
  }
}

struct TClassCase {
  const char* Label;
  const char* ContentType;
  const char* Disposition;
  TMessageCoderPartType Expected;
};

void PrintTo(const TClassCase& ACase, std::ostream* AOut) { *AOut << ACase.Label; }

class CheckAndSetTypeTest : public ::testing::TestWithParam<TClassCase> {};

TEST_P(CheckAndSetTypeTest, Classifies) {
  TMessageDecoderMIME Decoder;
  // The classification looks only at its two arguments and the end state, so it needs neither a
  // source nor a boundary.
  Decoder.CheckAndSetType(GetParam().ContentType, GetParam().Disposition);
  EXPECT_EQ(Decoder.GetPartType(), GetParam().Expected);
}

constexpr auto TEXT = TMessageCoderPartType::ptText;
constexpr auto ATTACHMENT = TMessageCoderPartType::ptAttachment;
constexpr auto IGNORE = TMessageCoderPartType::ptIgnore;

// The rules apply in order. A "multipart/" type is ignored even with a file name. Otherwise a
// disposition that is not blank decides alone: a file name parameter, even an empty one, makes an
// attachment, anything else text, so an image/jpeg field without a file name is text. Only without
// a disposition does the type decide: none or "text/" is text, the rest is ignored.
const TClassCase CLASS_CASES[] = {
    {"DefaultedField", "text/plain", "form-data; name=\"a\"", TEXT},
    {"FieldWithoutType", "", "form-data; name=\"a\"", TEXT},
    {"PhotoFile", "image/jpeg", "form-data; name=\"photo\"; filename=\"p.jpg\"", ATTACHMENT},
    {"PhotoFieldWithoutFileName", "image/jpeg", "form-data; name=\"photo\"", TEXT},
    {"EmptyFileName", "application/octet-stream", "form-data; name=\"f\"; filename=\"\"",
     ATTACHMENT},
    {"ExtendedFileName", "", "attachment; filename*=UTF-8''x", ATTACHMENT},
    {"AttachmentWithoutFileName", "application/pdf", "attachment", TEXT},
    {"FileNameInCapitals", "", "form-data; name=\"f\"; FileName=\"a\"", ATTACHMENT},
    {"FileNameOnlyInsideValues", "", "filename; name=\"filename\"; x=filename", TEXT},
    {"FileNameAsPrefixOfOtherParameter", "", "form-data; filenames=\"a\"; filename_=b", TEXT},
    {"TextFile", "text/plain", "form-data; name=\"f\"; filename=\"a.txt\"", ATTACHMENT},
    {"Nested", "Multipart/Mixed; boundary=x", "form-data; name=\"f\"; filename=\"a\"", IGNORE},
    {"TextWithoutDisposition", "text/html", "", TEXT},
    {"NothingAtAll", "", "", TEXT},
    {"BinaryWithoutDisposition", "image/png", "", IGNORE},
    {"TypeCaseAndSpace", " TEXT/Plain ; charset=utf-8", "  ", TEXT},
};

INSTANTIATE_TEST_SUITE_P(Table, CheckAndSetTypeTest, ::testing::ValuesIn(CLASS_CASES),
                         [](const auto& AInfo) { return std::string(AInfo.param.Label); });

// The file name is looked for eight bytes at a time: it must be found at every offset from a
// block's start, after other "f"s in its block and next to the end of the value.
TEST(CheckAndSetTypeFileNameTest, FoundAtEveryOffset) {
  // Eighteen offsets move the name through each position of an eight-byte block at least twice,
  // with and without a full block in front of it.
  for (std::size_t Offset = 0; Offset <= 17; ++Offset) {
    const std::string Pad(Offset, ' ');
    const std::string Fs(Offset, 'f');
    // The first four must be found: after padding, in capitals at the very end of the value, after
    // a shifted type, and behind a run of "f"s that look like its start. The last two must not:
    // "filenam" is one letter short, and the quoted "filename" is part of a value.
    const struct {
      std::string Disposition;
      TMessageCoderPartType Expected;
    } CASES[] = {
        {"form-data;" + Pad + "filename=a", ATTACHMENT},
        {"form-data;" + Pad + "FILENAME=", ATTACHMENT},
        {Pad + "a;filename=x", ATTACHMENT},
        {"form-data; f=" + Fs + ";" + Pad + "fileName=\"a\"", ATTACHMENT},
        {"form-data;" + Pad + "filenam=a", TEXT},
        {"form-data; name=\"" + Fs + "filename\"" + Pad, TEXT},
    };
    for (const auto& Case : CASES) {
      SCOPED_TRACE(Case.Disposition);
      TMessageDecoderMIME Decoder;
      // With no content type only the disposition decides, so a name that is missed shows up as
      // `TEXT` and a false match as `ATTACHMENT`.
      Decoder.CheckAndSetType("", Case.Disposition);
      EXPECT_EQ(Decoder.GetPartType(), Case.Expected);
    }
  }
}

}  // namespace
}  // namespace mime
