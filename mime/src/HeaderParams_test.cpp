/*
 * Checks how a single parameter is looked up in a header value under the HTTP and the MIME quoting
 * rules. Each table row is a header value, a parameter name and the expected result; one
 * parameterized test sends it through both the optional-returning lookup and the string-returning
 * one, so the two must agree. A separate test covers the type that stands in front of the
 * parameters.
 */
#include "mime/HeaderParams.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mime {
namespace {

constexpr auto HTTP = THeaderQuotingType::qtHTTP;
constexpr auto MIME = THeaderQuotingType::qtMIME;

struct TParamCase {
  const char* Label;
  THeaderQuotingType Quoting;
  const char* Value;
  const char* Name;
  // `std::nullopt` means that no such parameter stands in the value, while an empty string means
  // that it stands there with nothing after its "=" or between its quotes.
  std::optional<std::string> Expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `TParamCase`; a failure then shows the label.
void PrintTo(const TParamCase& ACase, std::ostream* AOut) { *AOut << ACase.Label; }

class ExtractHeaderParamTest : public ::testing::TestWithParam<TParamCase> {};

TEST_P(ExtractHeaderParamTest, FindsTheValue) {
  const TParamCase& C = GetParam();
  EXPECT_EQ(FindHeaderParam(C.Value, C.Name, C.Quoting), C.Expected);
  // Here an absent parameter and an empty one both give "", so only the check above tells
  // "HttpMissing" from "HttpEmptyValue".
  EXPECT_EQ(ExtractHeaderParam(C.Value, C.Name, C.Quoting), C.Expected.value_or(""));
}

// The same token can end differently by rule set: `x{y}` gives "x" for HTTP but the whole "x{y}"
// for MIME. In a quoted value a backslash is dropped and the byte after it kept, so `"x\y\` gives
// `xy\`: the last backslash has nothing to escape and stays.
const TParamCase PARAM_CASES[] = {
    {"HttpToken", HTTP, "multipart/form-data; boundary=----WebKitFormBoundary7MA4", "boundary",
     "----WebKitFormBoundary7MA4"},
    {"HttpTokenSpecials", HTTP, "multipart/form-data; boundary=a'b+c_d-e.f", "boundary",
     "a'b+c_d-e.f"},
    {"HttpQuotedWithBchars", HTTP, R"(multipart/form-data; boundary="'()+_,-./:=? x")", "boundary",
     "'()+_,-./:=? x"},
    {"HttpQuotedPair", HTTP, R"(text/plain; title="a \"b\" \\c")", "title", R"(a "b" \c)"},
    {"HttpNameCaseInsensitive", HTTP, "multipart/form-data; BOUNDARY=xyz", "boundary", "xyz"},
    {"HttpWhiteSpaceAroundEquals", HTTP, "multipart/form-data ;  boundary = xyz  ; charset=x",
     "boundary", "xyz"},
    {"HttpSecondParameter", HTTP, "multipart/form-data; charset=utf-8; boundary=xyz", "boundary",
     "xyz"},
    {"HttpTokenEndsAtDelimiter", HTTP, "multipart/form-data; boundary=abc/def; x=1", "boundary",
     "abc"},
    {"HttpBraceEndsToken", HTTP, "a/b; p=x{y}", "p", "x"},
    {"HttpFirstOfTwoWins", HTTP, "a/b; p=1; p=2", "p", "1"},
    {"HttpMissing", HTTP, "multipart/form-data", "boundary", std::nullopt},
    {"HttpEmptyValue", HTTP, "multipart/form-data; boundary=", "boundary", ""},
    {"HttpEmptyQuoted", HTTP, R"(multipart/form-data; boundary="")", "boundary", ""},
    {"HttpTypeIsNoParameter", HTTP, "boundary=abc", "boundary", std::nullopt},
    {"HttpPrefixOfNameIsNoMatch", HTTP, "a/b; boundaryx=1; xboundary=2", "boundary", std::nullopt},
    {"HttpParameterWithoutEquals", HTTP, "a/b; boundary; boundary=ok", "boundary", "ok"},
    {"HttpSemicolonInsideQuotes", HTTP, R"(a/b; p="x;q=1"; q=2)", "q", "2"},
    {"HttpUnterminatedQuote", HTTP, R"(a/b; p="abc)", "p", "abc"},
    {"HttpEscapesInARowAndAtBothEnds", HTTP, R"(a/b; p="\\a\\\\b\\")", "p", R"(\a\\b\)"},
    {"HttpUnterminatedQuoteEndsInBackslash", HTTP, R"(a/b; p="x\y\)", "p", R"(xy\)"},
    {"HttpEmptyHeader", HTTP, "", "boundary", std::nullopt},
    {"MimeQuotedName", MIME, R"(form-data; name="photo"; filename="a b.jpg")", "name", "photo"},
    {"MimeFileName", MIME, R"(form-data; name="photo"; filename="a b.jpg")", "filename", "a b.jpg"},
    {"MimeTokenName", MIME, "form-data; name=photo", "name", "photo"},
    {"MimeBraceInToken", MIME, "form-data; name=x{y}", "name", "x{y}"},
    {"MimeTokenEndsAtTspecial", MIME, "form-data; name=a/b", "name", "a"},
    {"MimeQuotedPair", MIME, R"(form-data; name="a\"b")", "name", R"(a"b)"},
    {"MimeUtf8Quoted", MIME,
     "form-data; name=\"gr\xC3\xB6\xC3\x9F"
     "e\"",
     "name",
     "gr\xC3\xB6\xC3\x9F"
     "e"},
    {"MimeFoldedWhiteSpace", MIME, "form-data;\t name\t=\t\"x\"", "name", "x"},
    {"MimeNameCaseInsensitive", MIME, "form-data; NAME=\"x\"", "name", "x"},
    {"MimeExtendedIsOtherName", MIME, "attachment; filename*=UTF-8''a.jpg", "filename",
     std::nullopt},
    {"MimeExtendedByOwnName", MIME, "attachment; filename*=UTF-8''a.jpg", "filename*",
     "UTF-8''a.jpg"},
    {"MimeNameNotConfusedWithFilename", MIME, R"(form-data; filename="f"; name="n")", "name", "n"},
    {"MimeMissing", MIME, "form-data", "name", std::nullopt},
};

// The labels become test names, so each must be unique and made of letters, digits and underscores
// only.
INSTANTIATE_TEST_SUITE_P(Cases, ExtractHeaderParamTest, ::testing::ValuesIn(PARAM_CASES),
                         [](const auto& AInfo) { return std::string(AInfo.param.Label); });

// The type ends at the first ";", and the space before that goes as well.
TEST(HeaderValueTypeTest, LowerCasedAndTrimmed) {
  EXPECT_EQ(HeaderValueType("  Multipart/Form-Data ; boundary=x"), "multipart/form-data");
  EXPECT_EQ(HeaderValueType("form-data"), "form-data");
  EXPECT_EQ(HeaderValueType(""), "");
}

}  // namespace
}  // namespace mime
