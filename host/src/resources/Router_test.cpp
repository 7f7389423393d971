/*
 * Checks the route table from its text helpers up to whole matches: method words, path and query
 * decoding, then matching, Allow texts, reader links, withheld methods and refused classes. Most
 * router tests start from a fixture that registers one small image resource anew for each test,
 * and a few add or build classes of their own. Endpoints are never called; a match is recognized
 * by the address of the endpoint record it returns. The order in which the records are declared
 * therefore matters, both for the indices used and for the expected Allow texts.
 */
#include "resources/Router.h"

#include <gtest/gtest.h>

#include "rtl/SysUtils.h"

namespace QuarnelHost {
namespace {

// Fills the handler field of the records; matching never calls it.
void Ignore(rtl::TObject&, Host::TEndpointContext&, Host::TEndpointRequest&,
            Host::TEndpointResponse&) {}

// Tests name these entries by index, so a new one belongs at the end. Entries 0 and 3 both fit
// "latest/photo", with the parameter template registered first, so that winning by order and
// winning by literals can be told apart.
const Host::TEndpointInfo IMAGES[] = {
    {"GetItemPhoto", {"{item}/photo"}, &Ignore},
    {"PostItemPhoto", {"{item}/photo"}, &Ignore},
    {"DeleteAll", {""}, &Ignore},
    {"GetLatestPhoto", {"latest/photo"}, &Ignore},
};
const Host::TResourceTypeInfo IMAGES_TYPE{
    "TImages", {"images"}, nullptr, IMAGES, std::size(IMAGES)};

class RouterTest : public testing::Test {
 protected:
  // The owner name "images.so" is looked for in a clash message further down.
  void SetUp() override { Router.Add(IMAGES_TYPE, "images.so"); }
  TRouter Router;
};

TEST(MethodOfEndpointName, TakesTheFirstWord) {
  const std::pair<const char*, const char*> GOOD[] = {{"GetItemPhoto", "GET"},
                                                      {"PostItemPhoto", "POST"},
                                                      {"Delete", "DELETE"},
                                                      {"PatchX", "PATCH"},
                                                      {"Options", "OPTIONS"}};
  for (const auto& [Name, Method] : GOOD) EXPECT_EQ(MethodOfEndpointName(Name), Method) << Name;
  // "G" and "GET" fail because no lower-case letter follows the capital, and "XItem" because its
  // first word is the single letter X.
  for (const char* Bad : {"", "getItem", "G", "GET", "XItem", "_Get"})
    EXPECT_THROW(MethodOfEndpointName(Bad), rtl::Exception) << Bad;
}

TEST(DecodeQuery, DecodesEachFieldInOrder) {
  using TFields = std::vector<std::pair<std::string, std::string>>;
  // The fourth case covers several rules at once: "b=" and "c" both give an empty value, "&&"
  // gives no field, and "%3D%26" becomes "=&" after the split without cutting the field.
  const std::pair<const char*, TFields> CASES[] = {
      {"/images/abc/photo", {}},
      {"/images/abc/photo?", {}},
      {"/images/abc/photo?width=320", {{"width", "320"}}},
      {"/p?a=1&b=&c&&d=%3D%26", {{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "=&"}}},
      {"/p?a+b=c+d", {{"a+b", "c+d"}}},
      {"/p?width=320#top", {{"width", "320"}}},
      {"http://host/p?x=%41", {{"x", "A"}}},
  };
  for (const auto& [Target, Fields] : CASES) EXPECT_EQ(DecodeQuery(Target), Fields) << Target;
  // The escape ends after one digit.
  EXPECT_THROW(DecodeQuery("/p?width=%3"), rtl::EMalformedInput);
}

TEST(DecodePathSegments, DecodesEachSegmentAfterSplitting) {
  // The NUL case builds its string with an explicit length of 3, since a plain literal would end
  // at the NUL and compare as "a".
  const std::pair<const char*, std::vector<std::string>> CASES[] = {
      {"/images/abc/photo", {"images", "abc", "photo"}},
      {"/images/a%2Fb/photo", {"images", "a/b", "photo"}},
      {"/images/a%00b/photo", {"images", std::string("a\0b", 3), "photo"}},
      {"/images/%2E%2E/photo", {"images", "..", "photo"}},
      {"/images/a%5cb%3A", {"images", "a\\b:"}},
      {"/images/abc/photo?x=1/2", {"images", "abc", "photo"}},
      {"/images//photo", {"images", "", "photo"}},
      {"/", {""}},
      {"http://host:8080/images/x?y", {"images", "x"}},
      {"HTTP://host", {""}},
      {"/a+b", {"a+b"}},
  };
  for (const auto& [Target, Segments] : CASES)
    EXPECT_EQ(DecodePathSegments(Target), Segments) << Target;
  // "images/abc" and "*" have neither a leading "/" nor a scheme, so they are refused as targets
  // and not for an escape.
  for (const char* Bad : {"/images/%2", "/images/%zz/photo", "/%", "images/abc", "*", ""})
    EXPECT_THROW(DecodePathSegments(Bad), rtl::EMalformedInput) << Bad;
}

// The encoded slash must stay within the one segment bound to "item"; if decoding came before
// splitting, the path would have four segments and match nothing.
TEST_F(RouterTest, BindsParametersAndPicksTheMethod) {
  TMatch Get = Router.Match("GET", "/images/a%2Fb/photo?size=1");
  // The kind is asserted, not just expected, because the next line follows the route pointer.
  ASSERT_EQ(Get.Kind, TMatch::TKind::Found);
  EXPECT_EQ(Get.Route->Endpoint, &IMAGES[0]);
  ASSERT_EQ(Get.Params.size(), 1u);
  EXPECT_EQ(Get.Params[0], std::make_pair(std::string("item"), std::string("a/b")));
  EXPECT_EQ(Get.Segments, (std::vector<std::string>{"a/b", "photo"}));

  EXPECT_EQ(Router.Match("POST", "/images/abc/photo").Route->Endpoint, &IMAGES[1]);
  EXPECT_EQ(Router.Match("DELETE", "/images").Route->Endpoint, &IMAGES[2]);
}

// "latest" fits two templates and the literal one wins with a score of 2 to 1, although it was
// registered later. "latest2" shows that a literal must match the whole segment.
TEST_F(RouterTest, LiteralSegmentsWinOverParameters) {
  EXPECT_EQ(Router.Match("GET", "/images/latest/photo").Route->Endpoint, &IMAGES[3]);
  EXPECT_EQ(Router.Match("GET", "/images/latest2/photo").Route->Endpoint, &IMAGES[0]);
}

TEST_F(RouterTest, UnknownPathsAndOtherMethods) {
  // Each path misses in one way: another resource, too few segments, an extra empty segment from
  // the trailing slash, the empty resource, other letter case, and a literal that is only a
  // prefix.
  for (const char* Path : {"/image/abc/photo", "/images/abc", "/images/abc/photo/", "/",
                           "/Images/a/photo", "/images/abc/photos"})
    EXPECT_EQ(Router.Match("GET", Path).Kind, TMatch::TKind::NotFound) << Path;
  TMatch Put = Router.Match("PUT", "/images/abc/photo");
  EXPECT_EQ(Put.Kind, TMatch::TKind::MethodNotAllowed);
  EXPECT_EQ(Put.Allow, "GET, HEAD, POST, OPTIONS");
  // Methods are compared with their case, so "get" finds the path but no route for it.
  EXPECT_EQ(Router.Match("get", "/images/abc/photo").Kind, TMatch::TKind::MethodNotAllowed);
  // Allow gathers the methods of every template that fits, not just the best one: POST comes from
  // "{item}/photo", while "latest/photo" itself has only GET.
  EXPECT_EQ(Router.Match("PUT", "/images/latest/photo").Allow, "GET, HEAD, POST, OPTIONS");
  // Without a GET route the text must not name HEAD either.
  EXPECT_EQ(Router.Match("GET", "/images").Allow, "DELETE, OPTIONS");
  EXPECT_EQ(Router.AllowAll(), "GET, HEAD, POST, DELETE, OPTIONS");
}

TEST_F(RouterTest, HeadIsServedByTheGetRoute) {
  EXPECT_EQ(Router.Match("HEAD", "/images/abc/photo").Route->Endpoint, &IMAGES[0]);
  // The fallback for HEAD picks by literals just as GET does.
  EXPECT_EQ(Router.Match("HEAD", "/images/latest/photo").Route->Endpoint, &IMAGES[3]);
  TMatch NoGet = Router.Match("HEAD", "/images");
  EXPECT_EQ(NoGet.Kind, TMatch::TKind::MethodNotAllowed);
  EXPECT_EQ(NoGet.Allow, "DELETE, OPTIONS");
}

TEST_F(RouterTest, ARouteThatChangesItsTargetKnowsTheGetOfItsPath) {
  // A second class adds a change of a path the first reads, and one of a path no GET reads.
  const Host::TEndpointInfo More[] = {{"PutLatestPhoto", {"latest/photo"}, &Ignore},
                                      {"PutPhotos", {"photos"}, &Ignore}};
  // Shares the resource name "images" with the first class, so links between routes of two classes
  // are covered.
  const Host::TResourceTypeInfo MORE_TYPE{"TMore", {"images"}, nullptr, More, std::size(More)};
  Router.Add(MORE_TYPE, "more.so");
  // A null `Reader` is expected in two situations: no GET has the same template, as for "/images"
  // and "/images/photos", or the route is itself a GET.
  const struct {
    const char* Method;
    const char* Target;
    const Host::TEndpointInfo* Reader;
  } CASES[] = {
      {"POST", "/images/abc/photo", &IMAGES[0]},
      {"PUT", "/images/latest/photo", &IMAGES[3]},
      {"DELETE", "/images", nullptr},
      {"PUT", "/images/photos", nullptr},
      {"GET", "/images/abc/photo", nullptr},
  };
  for (const auto& C : CASES) {
    const TRoute* Route = Router.Match(C.Method, C.Target).Route;
    // Ends the test with the failing case named before the null pointer would be read.
    ASSERT_NE(Route, nullptr) << C.Method << " " << C.Target;
    EXPECT_EQ(Route->Reader, C.Reader) << C.Method << " " << C.Target;
    // The PUT belongs to `MORE_TYPE`, yet its reader type must be the class that declared the GET.
    EXPECT_EQ(Route->ReaderType, C.Reader ? &IMAGES_TYPE : nullptr) << C.Method << " " << C.Target;
  }
}

TEST(Router, AWithheldMethodIsNotServedNorAllowed) {
  const Host::TEndpointInfo PHOTOS[] = {{"GetItemPhoto", {"{item}/photo"}, &Ignore},
                                        {"PostItemPhoto", {"{item}/photo"}, &Ignore},
                                        {"DeleteItemPhoto", {"{item}/photo"}, &Ignore},
                                        {"DeleteAll", {""}, &Ignore}};
  const Host::TResourceTypeInfo TYPE{"TPhotos", {"images"}, nullptr, PHOTOS, std::size(PHOTOS)};
  TRouter Router;
  Router.Add(TYPE, "images.so");
  // Shows that DELETE is served before it is withheld, so the checks after it prove a change.
  EXPECT_EQ(Router.Match("DELETE", "/images/a/photo").Route->Endpoint, &PHOTOS[2]);
  EXPECT_EQ(Router.Match("PUT", "/images/a/photo").Allow, "GET, HEAD, POST, DELETE, OPTIONS");

  Router.Withhold("DELETE");
  const TMatch Delete = Router.Match("DELETE", "/images/a/photo");
  EXPECT_EQ(Delete.Kind, TMatch::TKind::MethodNotAllowed);
  EXPECT_EQ(Delete.Allow, "GET, HEAD, POST, OPTIONS");
  // DELETE was the only method of this path, so nothing fits it any more and the answer turns from
  // a match into `NotFound`, not `MethodNotAllowed`.
  EXPECT_EQ(Router.Match("DELETE", "/images").Kind, TMatch::TKind::NotFound);
  EXPECT_EQ(Router.AllowAll(), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(Router.Match("POST", "/images/a/photo").Route->Endpoint, &PHOTOS[1]);
}

TEST_F(RouterTest, RefusesRoutesOfTheSameShapeAndBadTemplates) {
  // Differs from "{item}/photo" only in the parameter's name, which does not make it a separate
  // route.
  const Host::TEndpointInfo Same[] = {{"GetPicture", {"{id}/photo"}, &Ignore}};
  // These two clash with each other, not with the table, so they exercise the check among the
  // routes being added.
  const Host::TEndpointInfo Twice[] = {{"GetA", {"x/{a}"}, &Ignore}, {"GetB", {"x/{b}"}, &Ignore}};
  const Host::TEndpointInfo BadTemplate[] = {{"GetA", {"x/{a"}, &Ignore}};
  const Host::TEndpointInfo RepeatedParam[] = {{"GetA", {"{a}/{a}"}, &Ignore}};
  const Host::TEndpointInfo BadName[] = {{"fetch", {"x"}, &Ignore}};
  // "TEmpty" reuses the bad endpoint name, but its empty resource name is refused before any
  // endpoint is read.
  const Host::TResourceTypeInfo TYPES[] = {{"TSame", {"images"}, nullptr, Same, 1},
                                           {"TTwice", {"other"}, nullptr, Twice, 2},
                                           {"TBad", {"other"}, nullptr, BadTemplate, 1},
                                           {"TRepeat", {"other"}, nullptr, RepeatedParam, 1},
                                           {"TName", {"other"}, nullptr, BadName, 1},
                                           {"TEmpty", {""}, nullptr, BadName, 1}};
  for (const auto& Type : TYPES)
    EXPECT_THROW(Router.Add(Type, "other.so"), rtl::Exception) << Type.ClassName;
  EXPECT_EQ(Router.Routes().size(), std::size(IMAGES));  // nothing of a refused class stays

  try {
    Router.Add(TYPES[0], "other.so");
  } catch (const rtl::Exception& E) {
    // The message shows the refused route with its own parameter name, "{id}", and the module that
    // holds the path already.
    EXPECT_NE(E.Message().find("GET /images/{id}/photo"), std::string::npos) << E.Message();
    EXPECT_NE(E.Message().find("images.so"), std::string::npos) << E.Message();
  }
}

}  // namespace
}  // namespace QuarnelHost
