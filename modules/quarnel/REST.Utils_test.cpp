/*
 * Checks who owns a stream in the TStreamParams table, and what DecodeParamsAndStream stores for
 * forms that are ordinary, odd, cut short or beyond a limit. The table tests store streams that
 * count their own destruction, so a leak or a second free shows as a wrong number. The decoding
 * tests assemble bodies from small part builders and run them through every kind of source, since
 * a body in memory takes another path through the decoder than one read in blocks. Outputs are
 * filled before the call where the test must show what a decode leaves alone, and they are
 * compared after failures too.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "REST.Utils.h"
#include "mime/MessageCoder.h"
#include "mime/ShortReadStream.h"
#include "rtl/CountedStream.h"

namespace REST::Utils {
namespace {

using rtl::testing::TCountedStream;

// The casts turn the entry that Streams hands back into the stream pointer it stands for. Looking
// a name up does not insert it, unlike indexing a standard map, so the size is still 0 after two
// lookups.
TEST(TStreamParamsTest, NewTableHoldsNothing) {
  TStreamParams Table;
  EXPECT_EQ(static_cast<rtl::TStream*>(Table.Streams["photo"]), nullptr);
  EXPECT_EQ(static_cast<rtl::TStream*>(Table.Streams[""]), nullptr);
  EXPECT_EQ(Table.size(), 0u);
}

TEST(TStreamParamsTest, ReplacingFreesTheEarlierStreamAtOnce) {
  // The counters are declared outside the table's scope, because the streams still write to them
  // while the table is destroyed.
  int FirstDestroyed = 0, SecondDestroyed = 0;
  auto* Second = new TCountedStream(SecondDestroyed);
  {
    TStreamParams Table;
    Table.Streams["photo"] = new TCountedStream(FirstDestroyed);
    Table.Streams["photo"] = Second;
    // The earlier stream is freed by the assignment itself, not when the table goes.
    EXPECT_EQ(FirstDestroyed, 1);
    EXPECT_EQ(static_cast<rtl::TStream*>(Table.Streams["photo"]), Second);
    EXPECT_EQ(Table.size(), 1u);
  }
  // Still 1: the table kept no trace of the replaced stream that it could free again.
  EXPECT_EQ(FirstDestroyed, 1);
  EXPECT_EQ(SecondDestroyed, 1);
}

TEST(TStreamParamsTest, StoringTheSameStreamAgainChangesNothing) {
  int Destroyed = 0;
  {
    TStreamParams Table;
    auto* Stream = new TCountedStream(Destroyed);
    Table.Streams["photo"] = Stream;
    // The table must notice that the new stream is the one it holds; freeing the old one as usual
    // would leave it with a dangling pointer.
    Table.Streams["photo"] = Stream;
    EXPECT_EQ(Destroyed, 0);
    EXPECT_EQ(static_cast<rtl::TStream*>(Table.Streams["photo"]), Stream);
  }
  EXPECT_EQ(Destroyed, 1);
}

TEST(TStreamParamsTest, NilDisplacesAStreamAndIsSkippedOnDestruction) {
  int Destroyed = 0;
  {
    TStreamParams Table;
    Table.Streams["photo"] = new TCountedStream(Destroyed);
    // A plain nullptr selects the raw pointer assignment. It frees the stream held before but
    // keeps the name, so the lookup gives null while contains still says yes.
    Table.Streams["photo"] = nullptr;
    EXPECT_EQ(Destroyed, 1);
    EXPECT_EQ(static_cast<rtl::TStream*>(Table.Streams["photo"]), nullptr);
    EXPECT_TRUE(Table.contains("photo"));
    // A name that held nil from the start; destroying the table has to pass over it.
    Table.Streams["none"] = nullptr;
  }
  EXPECT_EQ(Destroyed, 1);
}

TEST(TStreamParamsTest, NamesAreExactAndTheEmptyNameIsOne) {
  TStreamParams Table;
  auto Lower = std::make_unique<rtl::TMemoryStream>();
  auto Empty = std::make_unique<rtl::TMemoryStream>();
  // The addresses are noted before the moves below empty both owners.
  rtl::TStream* LowerPtr = Lower.get();
  rtl::TStream* EmptyPtr = Empty.get();
  Table.Streams["photo"] = std::move(Lower);
  Table.Streams[""] = std::move(Empty);
  // Through a const table the property returns the stream pointer directly, so the comparisons
  // need no cast.
  const TStreamParams& Const = Table;
  EXPECT_EQ(Const.Streams["photo"], LowerPtr);
  EXPECT_EQ(Const.Streams[""], EmptyPtr);
  EXPECT_EQ(Const.Streams["Photo"], nullptr);
  EXPECT_EQ(Const.Streams["PHOTO"], nullptr);
  EXPECT_EQ(Const.Streams["photo "], nullptr);
  // The three failed lookups added no names.
  EXPECT_EQ(Table.size(), 2u);
}

TEST(TStreamParamsTest, DestructionFreesEveryStreamOnce) {
  // Sized once and never grown, because each stream keeps a reference to its element.
  std::vector<int> Destroyed(50, 0);
  {
    TStreamParams Table;
    for (std::size_t I = 0; I < Destroyed.size(); ++I)
      Table.Streams["s" + std::to_string(I)] = new TCountedStream(Destroyed[I]);
  }
  for (int Count : Destroyed) EXPECT_EQ(Count, 1);
}

// --- DecodeParamsAndStream -------------------------------------------------------------------

const std::string BOUNDARY = "------------------------d74496d66958873e";
// Must stay below BOUNDARY: constants of one source file are initialised in the order they are
// defined.
const std::string CONTENT_TYPE = "multipart/form-data; boundary=" + BOUNDARY;

// One part: its header lines (each without CRLF) and content, framed by `ABoundary`.
std::string Part(const std::vector<std::string>& AHeaders, const std::string& AContent,
                 const std::string& ABoundary = BOUNDARY) {
  // With boundary "B", header "H" and content "a" the text is "--B", "H", an empty line and "a",
  // each ended by CRLF. The last CRLF belongs to the delimiter that follows and not to the
  // content, so a part needs another part or Close after it to be complete.
  std::string Text = "--" + ABoundary + "\r\n";
  for (const std::string& Header : AHeaders) Text += Header + "\r\n";
  return Text + "\r\n" + AContent + "\r\n";
}

// Has no content type, which the decoder treats as text. The name goes in unescaped, so it must
// not contain a quote.
std::string FieldPart(const std::string& AName, const std::string& AValue) {
  return Part({"Content-Disposition: form-data; name=\"" + AName + "\""}, AValue);
}

// The filename parameter makes this a file part; a disposition with just a name would be decoded
// as a text field, whatever its content type.
std::string FilePart(const std::string& AName, const std::string& AContent,
                     const std::string& AFileName = "f.bin") {
  return Part(
      {"Content-Disposition: form-data; name=\"" + AName + "\"; filename=\"" + AFileName + "\"",
       "Content-Type: application/octet-stream"},
      AContent);
}

// The two hyphens after the boundary end the message; whatever follows is epilogue.
std::string Close(const std::string& ABoundary = BOUNDARY) { return "--" + ABoundary + "--\r\n"; }

// Content with zero bytes, an empty line and a line of two hyphens, none of which may end a part
// early. The length is passed explicitly because a C string would stop at the first zero byte,
// after four characters.
const std::string JPEG = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\r\n\r\n--\r\n\xFF\xD9", 20);

// The expected values are the full contents of both outputs after the call, entries held before
// included. Parameters are listed in order, as "name=value".
struct TDecodeCase {
  const char* Label;
  std::string ContentType;
  std::string Body;
  std::vector<std::string> ExpectedParams;
  std::map<std::string, std::string> ExpectedStreams;
  // When set, the call must throw, and the outputs are still compared: parts completed before the
  // error stay stored.
  bool ExpectFormatError = false;
};

// GoogleTest finds this by the argument's type and prints the label for a failing case instead of
// the object's raw bytes.
void PrintTo(const TDecodeCase& ACase, std::ostream* AOut) { *AOut << ACase.Label; }

// What `Params` and `StreamParams` hold before every call; the unnamed entry shows that the end
// of a message is not taken for an empty unnamed field.
const std::vector<std::string> HELD_PARAMS = {"held=before", "drop=me", "=unnamed"};
// "heldfile" stays "old" unless a case sends a file of that name.
const std::map<std::string, std::string> HELD_STREAMS = {{"heldfile", "old"}};

// Held entries come first because a new name is appended after them. Cases that remove or change a
// held entry spell out the whole list instead.
std::vector<std::string> WithHeldParams(std::vector<std::string> ALines) {
  ALines.insert(ALines.begin(), HELD_PARAMS.begin(), HELD_PARAMS.end());
  return ALines;
}

// Inserting does not overwrite, so an entry the case gives under a held name would win.
std::map<std::string, std::string> WithHeldStreams(std::map<std::string, std::string> AStreams) {
  AStreams.insert(HELD_STREAMS.begin(), HELD_STREAMS.end());
  return AStreams;
}

std::vector<TDecodeCase> DecodeCases() {
  // The space and characters such as "(" and "?" may stand in a boundary only when it is quoted.
  // It ends in a letter because a boundary may not end in a space.
  const std::string Quoted = "'()+_,-./:=? x";
  const std::string Unquoted = "a'b+c_d-e.f";
  // Near misses of a delimiter line: too short, followed by "x", not at the start of a line,
  // followed by a single hyphen, and two bare hyphens. Each has to come through as file content,
  // as do the line breaks at both ends.
  const std::string LookAlikes = "\r\n--" + BOUNDARY.substr(0, 10) + "\r\n--" + BOUNDARY + "x\r\n" +
                                 "x--" + BOUNDARY + "\r\n--" + BOUNDARY + "-\r\n--\r\n";
  // Some outcomes are easy to miss. An empty or blank value removes the entry, so "a" vanishes
  // after being set and "drop" goes too. A part without a name replaces the held unnamed entry. A
  // field after the closing line is epilogue and not decoded. Without a boundary nothing is stored
  // and nothing thrown, whereas a part left open is a format error, even when the cut falls inside
  // its header line.
  return {
      {"OneFieldAndOneFile", CONTENT_TYPE,
       FieldPart("title", "Holiday") +
           Part({"Content-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"",
                 "Content-Type: image/jpeg"},
                JPEG) +
           Close(),
       WithHeldParams({"title=Holiday"}), WithHeldStreams({{"photo", JPEG}})},
      {"FieldsWithAndWithoutContentType", CONTENT_TYPE,
       Part({"Content-Disposition: form-data; name=\"plain\""}, "a") +
           Part({"Content-Disposition: form-data; name=\"typed\"",
                 "Content-Type: text/plain; charset=utf-8"},
                "b") +
           Part({"Content-Disposition: form-data; name=\"empty-type\"", "Content-Type:"}, "c") +
           Close(),
       WithHeldParams({"plain=a", "typed=b", "empty-type=c"}), WithHeldStreams({})},
      {"ValuesTrimmedInnerBreaksKept", CONTENT_TYPE,
       FieldPart("note", " \t\r\n first line\r\n\tsecond line \r\n\t ") + Close(),
       WithHeldParams({"note=first line\r\n\tsecond line"}), WithHeldStreams({})},
      {"EmptyValueRemovesEntry",
       CONTENT_TYPE,
       FieldPart("a", "x") + FieldPart("a", "") + FieldPart("drop", " \r\n ") + Close(),
       {"held=before", "=unnamed"},
       WithHeldStreams({})},
      {"RepeatedNamesKeepTheLater",
       CONTENT_TYPE,
       FieldPart("a", "1") + FilePart("f", "first") + FieldPart("a", "2") +
           FilePart("f", "second") + FilePart("heldfile", "new") + Close(),
       WithHeldParams({"a=2"}),
       {{"f", "second"}, {"heldfile", "new"}}},
      {"TextAndFileOfOneName", CONTENT_TYPE,
       FieldPart("photo", "caption") + FilePart("photo", JPEG, "p.jpg") + Close(),
       WithHeldParams({"photo=caption"}), WithHeldStreams({{"photo", JPEG}})},
      {"PhotoWithoutFileNameIsText", CONTENT_TYPE,
       Part({"Content-Disposition: form-data; name=\"photo\"", "Content-Type: image/jpeg"},
            "not a file") +
           Close(),
       WithHeldParams({"photo=not a file"}), WithHeldStreams({})},
      {"EmptyFile", CONTENT_TYPE, FilePart("f", "") + Close(), WithHeldParams({}),
       WithHeldStreams({{"f", ""}})},
      {"PartsWithoutName",
       CONTENT_TYPE,
       Part({"Content-Disposition: form-data"}, "anonymous") +
           Part({"Content-Disposition: form-data; filename=\"x\""}, "file") + Close(),
       {"held=before", "drop=me", "=anonymous"},
       WithHeldStreams({{"", "file"}})},
      {"QuotedBoundaryWithSpecials", "multipart/form-data; boundary=\"" + Quoted + "\"",
       Part({"Content-Disposition: form-data; name=\"a\""}, "1", Quoted) +
           Part({"Content-Disposition: form-data; name=\"f\"; filename=\"x\""}, JPEG, Quoted) +
           Close(Quoted),
       WithHeldParams({"a=1"}), WithHeldStreams({{"f", JPEG}})},
      {"UnquotedBoundaryWithSpecials", "Multipart/Form-Data ; Boundary = " + Unquoted,
       Part({"Content-Disposition: form-data; name=\"a\""}, "1", Unquoted) + Close(Unquoted),
       WithHeldParams({"a=1"}), WithHeldStreams({})},
      {"PreambleAndEpilogue", CONTENT_TYPE,
       "This is the preamble.\r\n--" + BOUNDARY + "x\r\n" + FieldPart("a", "1") + Close() +
           "epilogue\r\n" + FieldPart("b", "2"),
       WithHeldParams({"a=1"}), WithHeldStreams({})},
      {"TransportPadding", CONTENT_TYPE,
       "--" + BOUNDARY + " \t \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
           BOUNDARY + "--\t\r\n",
       WithHeldParams({"a=1"}), WithHeldStreams({})},
      {"DelimiterLookAlikesInsideFile", CONTENT_TYPE,
       FilePart("f", LookAlikes) + FieldPart("after", "yes") + Close(),
       WithHeldParams({"after=yes"}), WithHeldStreams({{"f", LookAlikes}})},
      {"IgnoredPartsAreSkipped", CONTENT_TYPE,
       Part({"Content-Disposition: form-data; name=\"nested\"",
             "Content-Type: multipart/mixed; boundary=inner"},
            "--inner\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno\r\n--inner--") +
           Part({"Content-Type: image/png"}, JPEG) + FieldPart("a", "1") + Close(),
       WithHeldParams({"a=1"}), WithHeldStreams({})},
      {"IgnoredPartLast", CONTENT_TYPE,
       FieldPart("a", "1") + Part({"Content-Type: image/png"}, JPEG) + Close(),
       WithHeldParams({"a=1"}), WithHeldStreams({})},
      {"EndsInsideAFilePart",
       CONTENT_TYPE,
       FieldPart("a", "1") + FilePart("heldfile", "new") + FilePart("f", "cut") + "--" + BOUNDARY +
           "\r\nContent-Disposition: form-data; name=\"heldfile\"; "
           "filename=\"x\"\r\n\r\ncut off",
       WithHeldParams({"a=1"}),
       {{"f", "cut"}, {"heldfile", "new"}},
       true},
      {"EndsInsideAFieldPart", CONTENT_TYPE,
       FieldPart("a", "1") + FieldPart("b", "2").substr(0, 60), WithHeldParams({"a=1"}),
       WithHeldStreams({}), true},
      {"NoBoundary", "multipart/form-data", FieldPart("a", "1") + Close(), WithHeldParams({}),
       WithHeldStreams({})},
      {"EmptyBody", CONTENT_TYPE, "", WithHeldParams({}), WithHeldStreams({})},
      {"NotMultipart", "application/json", "{\"a\": 1}", WithHeldParams({}), WithHeldStreams({})},
      {"NoContentType", "", FieldPart("a", "1") + Close(), WithHeldParams({}), WithHeldStreams({})},
  };
}

// Copies from the start of the memory and leaves the stream's position alone, which the position
// check in the test relies on. A stream that is not held in memory makes the cast throw.
std::string Content(rtl::TStream& AStream) {
  auto& Memory = dynamic_cast<rtl::TCustomMemoryStream&>(AStream);
  return {static_cast<const char*>(Memory.Memory()), static_cast<std::size_t>(Memory.GetSize())};
}

// Every case through the host's kind of source (a memory stream) and through sources that read
// in blocks, 1 byte and 7 bytes at a time, with the same outcome.
class DecodeParamsAndStreamTest
    : public ::testing::TestWithParam<std::tuple<TDecodeCase, mime::testing::TSourceKind>> {};

TEST_P(DecodeParamsAndStreamTest, FillsTheOutputs) {
  const auto& [Case, Kind] = GetParam();
  rtl::TStringList Params;
  // Filled anew for each case, so that every case starts from the same held entries.
  for (const std::string& Line : HELD_PARAMS) Params.Add(Line);
  TStreamParams StreamParams;
  for (const auto& [Name, Data] : HELD_STREAMS)
    StreamParams.Streams[Name] = std::make_unique<rtl::TStringStream>(Data);
  const std::unique_ptr<rtl::TStream> Source = mime::testing::NewSource(Case.Body, Kind);

  if (Case.ExpectFormatError) {
    EXPECT_THROW(DecodeParamsAndStream(*Source, Case.ContentType, Params, StreamParams),
                 mime::EMIMEFormatError);
  } else {
    DecodeParamsAndStream(*Source, Case.ContentType, Params, StreamParams);
  }

  // Reached after an expected error as well, so the checks below also cover what a failed decode
  // leaves behind.
  std::vector<std::string> Lines;
  for (int I = 0; I < Params.GetCount(); ++I) Lines.push_back(Params.Get(I));
  EXPECT_EQ(Lines, Case.ExpectedParams);
  std::map<std::string, std::string> Streams;
  for (const auto& [Name, Data] : Case.ExpectedStreams) {
    rtl::TStream* Stream = StreamParams.Streams[Name];
    // Asserted, because the stream is dereferenced next.
    ASSERT_NE(Stream, nullptr) << Name;
    Streams[Name] = Content(*Stream);
    // Leaves out the held stream when the form did not replace it; its position says nothing about
    // the decoder. A decoded stream stands at its end, so whoever reads it must rewind first.
    if (!HELD_STREAMS.contains(Name) || Data != HELD_STREAMS.at(Name)) {
      EXPECT_EQ(Stream->GetPosition(), Stream->GetSize()) << "decoded streams are not rewound";
    }
  }
  EXPECT_EQ(Streams, Case.ExpectedStreams);
  // The loop visits expected names alone; a stream stored under another name shows up here.
  EXPECT_EQ(StreamParams.size(), Case.ExpectedStreams.size());
  // The body stream stays the caller's, open and usable.
  Source->SetPosition(0);
  char First = 0;
  // One byte read from the start shows that the decoder did not free the source. An empty body has
  // none to give.
  EXPECT_EQ(Source->Read(&First, 1), Case.Body.empty() ? 0 : 1);
}

// Runs each case with each kind of source.
INSTANTIATE_TEST_SUITE_P(Bodies, DecodeParamsAndStreamTest,
                         ::testing::Combine(::testing::ValuesIn(DecodeCases()),
                                            ::testing::ValuesIn(mime::testing::SOURCE_KINDS)),
                         [](const auto& AInfo) {
                           // GoogleTest accepts just letters, digits and underscores in these
                           // names and wants each of them unique, so a new case needs a label
                           // without spaces that no other case has.
                           return std::string(std::get<0>(AInfo.param).Label) + "_" +
                                  std::get<1>(AInfo.param).Label;
                         });

TEST(DecodeParamsAndStreamErrorTest, FormatErrorIsMalformedInput) {
  // Cut to 70 characters, the part ends inside its header line, before any value has begun.
  rtl::TStringStream Source(FieldPart("a", "cut").substr(0, 70));
  rtl::TStringList Params;
  TStreamParams StreamParams;
  // The base class is enough here, so a caller can catch malformed input without knowing the MIME
  // decoder's own error type.
  EXPECT_THROW(DecodeParamsAndStream(Source, CONTENT_TYPE, Params, StreamParams),
               rtl::EMalformedInput);
}

TEST(DecodeParamsAndStreamLimitsTest, StopsAtThePartBeyondALimitKeepingWhatCameBefore) {
  // Headers of 44 bytes and 1 line, 102 bytes and 2 lines, 27 bytes and 1 line, 44 and 1.
  const std::string Body = FieldPart("a", "1") + FilePart("f", "x") +
                           Part({"Content-Type: image/png"}, JPEG) + FieldPart("b", "2") + Close();
  // Limits are given as parts, header lines and header bytes. The body has four parts, and its
  // largest header, the file's, takes 2 lines and 102 bytes, so {4, 2, 102} just lets it pass; the
  // closing line does not count as a part. With two parts allowed, the ignored image is the third
  // and is refused after "a" and the file were stored. One line or one byte less refuses the file
  // part, so just "a" remains.
  const struct {
    const char* Label;
    TFormLimits Limits;
    // Text that the error message must contain; empty when the form is accepted.
    const char* Refusal;
    std::vector<std::string> Params;
    std::size_t Streams;
  } CASES[] = {
      {"just within", {4, 2, 102}, "", {"a=1", "b=2"}, 1},
      {"parts, the ignored one counted", {2, 2, 102}, "The form has more than 2 parts", {"a=1"}, 1},
      {"header lines", {4, 1, 102}, "more than 1 header lines", {"a=1"}, 0},
      {"header bytes", {4, 2, 101}, "a header larger than 101 bytes", {"a=1"}, 0},
  };
  for (const auto& Case : CASES) {
    // A limit must hit at the same part whether the body is read in place or in blocks.
    for (const auto& Kind : mime::testing::SOURCE_KINDS) {
      SCOPED_TRACE(std::string(Case.Label) + " " + Kind.Label);
      const std::unique_ptr<rtl::TStream> Source = mime::testing::NewSource(Body, Kind);
      rtl::TStringList Params;
      TStreamParams StreamParams;
      std::string Refusal;
      try {
        DecodeParamsAndStream(*Source, CONTENT_TYPE, Params, StreamParams, Case.Limits);
      } catch (const rtl::ELimitExceeded& E) {
        Refusal = E.Message();
      }
      // Both sides must agree on whether the form was refused at all. The search in the next check
      // finds an empty text anywhere, so by itself it would let an unexpected refusal pass.
      EXPECT_EQ(Refusal.empty(), *Case.Refusal == '\0') << Refusal;
      EXPECT_NE(Refusal.find(Case.Refusal), std::string::npos) << Refusal;
      std::vector<std::string> Lines;
      for (int I = 0; I < Params.GetCount(); ++I) Lines.push_back(Params.Get(I));
      // What came before the refused part stays stored, and nothing after it is.
      EXPECT_EQ(Lines, Case.Params);
      EXPECT_EQ(StreamParams.size(), Case.Streams);
    }
  }
}

}  // namespace
}  // namespace REST::Utils
