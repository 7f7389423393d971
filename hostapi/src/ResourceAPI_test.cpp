/*
 * Exercises the contract objects through their public methods, with no host running. Streams count
 * their deletions in integers declared outside the body under test, so the counts can still be
 * read after it is gone. The registrar is shared by the whole process, so the registration test
 * expects none at its start and removes its own before it ends.
 */
#include "hostapi/ResourceAPI.h"

#include <gtest/gtest.h>

#include "hostapi/ResourceTypes.h"
#include "hostapi/Services.h"
#include "rtl/CountedStream.h"

namespace {

using rtl::testing::TCountedStream;

TEST(EndpointHeaders, NamesIgnoreCaseAndKeepFirstSpelling) {
  Host::TEndpointHeaders Headers;
  Headers.SetValue("Content-Type", "text/plain");
  Headers.SetValue("content-type", "image/jpeg");
  EXPECT_EQ(Headers.GetValue("CONTENT-TYPE"), "image/jpeg");
  EXPECT_EQ(Headers.GetValue("Content-Length"), "");
  ASSERT_EQ(Headers.GetFields().size(), 1u);
  EXPECT_EQ(Headers.GetFields()[0].first, "Content-Type");
  Headers.AddNew("X-Added", "1");
  EXPECT_EQ(Headers.GetValue("x-added"), "1");
  EXPECT_EQ(Headers.GetFields().size(), 2u);
}

TEST(EndpointParams, NamesAreExact) {
  Host::TEndpointParams Params;
  // The explicit length keeps the zero byte and the "b" after it; built from the literal alone,
  // the text would end at "a".
  Params.SetValue("item", std::string("a\0b", 3));
  EXPECT_EQ(Params.GetValue("item"), std::string("a\0b", 3));
  EXPECT_EQ(Params.GetValue("Item"), "");
}

TEST(EndpointResponseBody, OwnedStreamIsFreedWhenReplacedBorrowedOneIsNot) {
  int OwnedFreed = 0, BorrowedFreed = 0;
  TCountedStream Borrowed(BorrowedFreed);
  {
    Host::TEndpointResponseBody Body;
    Body.SetStream(new TCountedStream(OwnedFreed), "image/jpeg", true);
    EXPECT_EQ(Body.GetKind(), Host::TEndpointResponseBody::TKind::Stream);
    EXPECT_EQ(Body.GetContentType(), "image/jpeg");
    // The owned stream must be freed at this replacement, not later when the body is destroyed.
    Body.SetStream(&Borrowed, "text/plain", false);
    EXPECT_EQ(OwnedFreed, 1);
    Body.SetBytes("x", "text/plain");
    EXPECT_EQ(Body.GetStreamPtr(), nullptr);
  }
  // The count is still 1 after the body's destructor, so nothing was freed twice.
  EXPECT_EQ(OwnedFreed, 1);
  EXPECT_EQ(BorrowedFreed, 0);
}

TEST(EndpointResponse, RaiseCarriesStatusAndTexts) {
  Host::TEndpointResponse Response;
  const struct {
    void (Host::TEndpointResponse::*Raise)(std::string, std::string);
    int Status;
  } CASES[] = {{&Host::TEndpointResponse::RaiseNotFound, 404},
               {&Host::TEndpointResponse::RaiseBadRequest, 400}};
  for (const auto& C : CASES) {
    try {
      (Response.*C.Raise)("Not found", "'abc' is not found");
      // Reached only if the raising method returns.
      ADD_FAILURE() << "raise returned for " << C.Status;
    } catch (const Host::EHostError& E) {
      EXPECT_EQ(E.GetStatus(), C.Status);
      EXPECT_EQ(E.GetError(), "Not found");
      EXPECT_EQ(E.GetDescription(), "'abc' is not found");
    }
  }
  Response.SetCreated("/images/abc/photo");
  EXPECT_EQ(Response.GetStatusCode(), 201);
  EXPECT_EQ(Response.GetHeaders().GetValue("location"), "/images/abc/photo");
}

TEST(RegisterResource, ForwardsToTheInstalledRegistrarAndRefusesWithoutOne) {
  // A null factory and no endpoints are enough, as registration passes the descriptor on without
  // reading it.
  const Host::TResourceTypeInfo Info{"TThing", {"things"}, nullptr, nullptr, 0};
  EXPECT_THROW(Host::RegisterResource(Info), rtl::Exception);
  const Host::TResourceTypeInfo* Seen = nullptr;
  // The lambda refers to a local variable, so it must be removed before the test returns.
  Host::SetResourceRegistrar([&](const Host::TResourceTypeInfo& A) { Seen = &A; });
  Host::RegisterResource(Info);
  EXPECT_EQ(Seen, &Info);
  // A non-empty result shows that the replaced registrar is handed back.
  EXPECT_TRUE(Host::SetResourceRegistrar({}));
  EXPECT_THROW(Host::RegisterResource(Info), rtl::Exception);
}

}  // namespace
