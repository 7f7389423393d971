// POST images/{item}/photo over a real socket: the built host with the test module (store
// QUARNEL_TEST_STORE) and curl as the client, either building the form itself (-F) or sending
// a body built here. Each test starts from an empty store; one host serves the whole suite.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/RawHttp.h"
#include "support/SuiteHost.h"

namespace {

namespace fs = std::filesystem;
using namespace QuarnelHost::testing;
using namespace rtl::testing;

const std::string BOUNDARY = "----QuarnelTestBoundary7MA4YWxk";

// One part of a form: a file part when `FileName` is set, else a text field.
struct TPart {
  std::string Name;
  std::string Content;
  std::optional<std::string> FileName = std::nullopt;
};

std::string Form(const std::vector<TPart>& AParts) {
  std::string Body;
  for (const TPart& P : AParts) {
    Body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + P.Name + "\"";
    if (P.FileName) Body += "; filename=\"" + *P.FileName + "\"\r\nContent-Type: image/jpeg";
    Body += "\r\n\r\n" + P.Content + "\r\n";
  }
  return Body + "--" + BOUNDARY + "--\r\n";
}

class Upload : public testing::Test {
 protected:
  static void SetUpTestSuite() { Host.Start({"--module", QUARNEL_TEST_MODULE_PATH}); }
  static void TearDownTestSuite() { Host.Stop(); }
  void SetUp() override { EmptyStore(); }

  static void EmptyStore() {
    fs::remove_all(QUARNEL_TEST_STORE);
    fs::create_directories(QUARNEL_TEST_STORE);
  }

  static std::string Url(const std::string& AItem) {
    return Host->Url() + "/images/" + AItem + "/photo";
  }
  static std::string Stored(const std::string& AName) {
    return std::string(QUARNEL_TEST_STORE) + "/" + AName;
  }

  // Posts `ABody` as it stands with a multipart Content-Type naming BOUNDARY, and the header
  // fields `AFields`.
  TCurlResult Post(const std::string& AItem, const std::string& ABody,
                   const std::string& AContentType = "multipart/form-data; boundary=" + BOUNDARY,
                   const std::vector<std::string>& AFields = {}) {
    WriteFile(Dir.File("body"), ABody);
    std::vector<std::string> Args = {"--data-binary", "@" + Dir.File("body"), "-H",
                                     "Content-Type: " + AContentType};
    for (const std::string& Field : AFields) Args.insert(Args.end(), {"-H", Field});
    Args.push_back(Url(AItem));
    return Curl(Args);
  }

  static void ExpectPhoto(const std::string& AItem, const std::string& AContent) {
    TCurlResult Get = Curl({Url(AItem)});
    EXPECT_EQ(Get.Status, 200) << AItem;
    EXPECT_EQ(Get.Header("Content-Type"), "image/jpeg");
    EXPECT_TRUE(Get.Body == AContent) << AItem << ": " << Get.Body.size() << " bytes";
  }

  static inline TSuiteHost Host;
  TTempDir Dir;
};

TEST_F(Upload, CurlFormKeepsTheExactBodyAndStoresThePhoto) {
  const std::string Photo =
      RandomBytes(300000, 1) + "\r\n--" + "\r\n";  // ends like a delimiter might
  WriteFile(Dir.File("cat.jpg"), Photo);
  TCurlResult R =
      Curl({"--trace", Dir.File("trace"), "-F",
            "photo=@" + Dir.File("cat.jpg") + ";type=image/jpeg", "-F", "caption=x", Url("cat")});
  EXPECT_EQ(R.Status, 200) << R.Body;
  EXPECT_EQ(R.Body, "");
  const std::string Sent = CurlTraceSentData(Dir.File("trace"));
  ASSERT_GT(Sent.size(), Photo.size());
  EXPECT_TRUE(ReadFile(Stored("raw_cat.jpg")) == Sent);
  EXPECT_TRUE(ReadFile(Stored("cat.jpg")) == Photo);
  ExpectPhoto("cat", Photo);
}

TEST_F(Upload, FormsOfSeveralParts) {
  const std::string Photo = RandomBytes(100000, 2), Other = RandomBytes(5000, 3);
  const struct {
    const char* Name;
    std::vector<TPart> Parts;
    std::optional<std::string> Expected;  // the stored photo; nullopt: none
  } CASES[] = {
      {"photo among other parts",
       {{"caption", "a cat"},
        {"thumbnail", Other, "t.jpg"},
        {"photo", Photo, "cat.jpg"},
        {"tags", "x"}},
       Photo},
      {"text field named photo", {{"photo", "just text"}, {"caption", "x"}}, std::nullopt},
      {"two photo files, the later kept",
       {{"photo", Other, "a.jpg"}, {"photo", Photo, "b.jpg"}},
       Photo},
      {"empty photo", {{"photo", "", "empty.jpg"}}, ""},
      {"no parts at all", {}, std::nullopt},
  };
  for (const auto& Case : CASES) {
    EmptyStore();
    const std::string Body = Form(Case.Parts);
    TCurlResult R = Post("item", Body);
    EXPECT_EQ(R.Status, 200) << Case.Name << ": " << R.Body;
    EXPECT_TRUE(ReadFile(Stored("raw_item.jpg")) == Body) << Case.Name;
    EXPECT_EQ(fs::exists(Stored("item.jpg")), Case.Expected.has_value()) << Case.Name;
    if (Case.Expected) {
      EXPECT_TRUE(ReadFile(Stored("item.jpg")) == *Case.Expected) << Case.Name;
      ExpectPhoto("item", *Case.Expected);
    } else {
      EXPECT_EQ(Curl({Url("item")}).Status, 404) << Case.Name;
    }
  }
}

TEST_F(Upload, EmptyPhotoReplacesAnEarlierOne) {
  WriteFile(Stored("item.jpg"), "the earlier photo");
  ASSERT_EQ(Post("item", Form({{"photo", "", "empty.jpg"}})).Status, 200);
  ExpectPhoto("item", "");
}

// The host keeps the store directory open for its downloads: after the directory was moved
// away with the item's photo in it and a new one made in its place, an upload goes to the new
// one, and so must the next download.
TEST_F(Upload, AfterTheStoreWasMovedAwayTheUploadIsWhatIsServed) {
  WriteFile(Stored("cat.jpg"), "the photo in the old store");
  ExpectPhoto("cat", "the photo in the old store");
  const std::string Moved = std::string(QUARNEL_TEST_STORE) + ".moved";
  fs::remove_all(Moved);
  fs::rename(QUARNEL_TEST_STORE, Moved);
  fs::create_directories(QUARNEL_TEST_STORE);
  ExpectPhoto("cat", "the photo in the old store");  // the directory itself is kept
  EXPECT_EQ(Post("cat", Form({{"photo", "the upload", "cat.jpg"}})).Status, 200);
  ExpectPhoto("cat", "the upload");
  fs::remove_all(Moved);
}

TEST_F(Upload, FormWithoutPhotoLeavesTheEarlierOne) {
  WriteFile(Stored("item.jpg"), "the earlier photo");
  ASSERT_EQ(Post("item", Form({{"caption", "x"}})).Status, 200);
  ExpectPhoto("item", "the earlier photo");
}

TEST_F(Upload, EmptyBodyWritesAnEmptyRawFile) {
  TCurlResult R = Curl(
      {"-X", "POST", "-H", "Content-Type: multipart/form-data; boundary=" + BOUNDARY, Url("item")});
  EXPECT_EQ(R.Status, 200) << R.Body;
  EXPECT_EQ(ReadFile(Stored("raw_item.jpg")), "");
  EXPECT_FALSE(fs::exists(Stored("item.jpg")));
}

TEST_F(Upload, RefusedIdentifierWritesNothing) {
  WriteFile(Stored("keep.jpg"), "untouched");
  const auto Before = Listing(QUARNEL_TEST_STORE);
  for (const char* Item : {"a%2Fb", "a%5Cb", "c%3Ax", "abc%00", "%2E", "%2E%2E",
                           "%2E%2E%2Fimages%2Fkeep", "%0D%0A", "a%0Ab", "a%1B%5B2J", "a%7F"}) {
    TCurlResult R = Post(Item, Form({{"photo", "bytes", "x.jpg"}}));
    EXPECT_EQ(R.Status, 400) << Item;
    EXPECT_EQ(nlohmann::json::parse(R.Body)["error"], "Bad Request") << Item;
    EXPECT_EQ(Listing(QUARNEL_TEST_STORE), Before) << Item;
  }
}

// What can be told from an upload's head is answered before the body is asked for (no 100
// Continue) or read, and nothing is written: an identifier the store refuses, and an upload that
// would leave less free space on the store's file system than --min-free-space.
struct THeadCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Item;  // as it stands in the path
  bool Expect;       // the body is held back for 100 Continue
  bool Stores;       // the body is sent and stored
  std::vector<int> Statuses;
};

void PrintTo(const THeadCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

const std::string FULL = "--min-free-space=9223372036854775807";

const THeadCase HEAD_CASES[] = {
    {"RefusedIdentifierWaitingForContinue", {}, "raw_x", true, false, {400}},
    {"ControlByteInTheIdentifierWaitingForContinue", {}, "a%01b", true, false, {400}},
    {"PastTheFreeSpaceFloorWaitingForContinue", {FULL}, "x", true, false, {507}},
    {"PastTheFreeSpaceFloor", {FULL}, "x", false, false, {507}},
    {"WithinTheFreeSpaceFloor", {"--min-free-space=0"}, "x", false, true, {200}},
};

class AnUploadsHead : public testing::TestWithParam<THeadCase> {};

TEST_P(AnUploadsHead, IsAnsweredBeforeItsBodyWhenThatTellsTheAnswer) {
  const THeadCase& Case = GetParam();
  fs::remove_all(QUARNEL_TEST_STORE);
  fs::create_directories(QUARNEL_TEST_STORE);
  std::vector<std::string> Args{"--module", QUARNEL_TEST_MODULE_PATH};
  Args.insert(Args.end(), Case.Args.begin(), Case.Args.end());
  THostProcess Host(Args);
  const std::string Body = Form({{"photo", "picture", "x.jpg"}});
  TRawConnection C(Host.Port());
  C.Send("POST /images/" + Case.Item + "/photo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
         "Content-Type: multipart/form-data; boundary=" + BOUNDARY + "\r\n" +
         "Content-Length: " + std::to_string(Body.size()) + "\r\n" +
         (Case.Expect ? "Expect: 100-continue\r\n" : "") + "\r\n" + (Case.Stores ? Body : ""));
  const std::string Answers = C.ReadUntilClosed(std::chrono::seconds(10));
  EXPECT_EQ(Statuses(Answers), Case.Statuses) << Answers;
  EXPECT_EQ(fs::exists(std::string(QUARNEL_TEST_STORE) + "/x.jpg"), Case.Stores);
  if (!Case.Stores) {
    EXPECT_TRUE(fs::is_empty(QUARNEL_TEST_STORE));
  }
  EXPECT_EQ(Host.Stop(), 0) << Host.Log();
}

INSTANTIATE_TEST_SUITE_P(Upload, AnUploadsHead, testing::ValuesIn(HEAD_CASES),
                         [](const testing::TestParamInfo<THeadCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

// A regression: item raw_x's photo was item x's raw copy, so a GET of raw_x handed out x's
// whole form and a POST to raw_x wrote over it.
TEST_F(Upload, RawCopiesAreNoItemsPhoto) {
  ASSERT_EQ(Post("x", Form({{"photo", "picture", "x.jpg"}, {"note", "private"}})).Status, 200);
  const auto Before = Listing(QUARNEL_TEST_STORE);
  for (const char* Item : {"raw_x", "raw_", "raw_raw_x"}) {
    SCOPED_TRACE(Item);
    TCurlResult Get = Curl({Url(Item)});
    EXPECT_EQ(Get.Status, 400);
    EXPECT_EQ(Get.Body.find("private"), std::string::npos) << Get.Body;
    EXPECT_EQ(Curl({"--head", Url(Item)}).Status, 400);
    TCurlResult Upload = Post(Item, Form({{"photo", "other", "x.jpg"}}));
    EXPECT_EQ(Upload.Status, 400);
    EXPECT_EQ(nlohmann::json::parse(Upload.Body)["description"],
              "'" + std::string(Item) + "' is not a valid item identifier");
    EXPECT_EQ(Listing(QUARNEL_TEST_STORE), Before);
  }
}

// DELETE is served only where writes need credentials, which this host does not ask for: it is
// answered 405 as a method the path does not take, and removes nothing.
TEST_F(Upload, DeleteIsNotServedWithoutWriteAuthorization) {
  ASSERT_EQ(Post("cat", Form({{"photo", "picture", "x.jpg"}})).Status, 200);
  const auto Before = Listing(QUARNEL_TEST_STORE);
  TCurlResult Delete = Curl({"-X", "DELETE", Url("cat")});
  EXPECT_EQ(Delete.Status, 405);
  EXPECT_EQ(Delete.Header("Allow"), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(Curl({"-X", "OPTIONS", Url("cat")}).Header("Allow"), "GET, HEAD, POST, OPTIONS");
  EXPECT_EQ(Listing(QUARNEL_TEST_STORE), Before);
}

TEST_F(Upload, MissingStoreDirectoryIsAnErrorAndWritesNothing) {
  fs::remove_all(QUARNEL_TEST_STORE);
  TCurlResult R = Post("item", Form({{"photo", "bytes", "x.jpg"}}));
  const bool Created = fs::exists(QUARNEL_TEST_STORE);
  fs::create_directories(QUARNEL_TEST_STORE);
  EXPECT_EQ(R.Status, 500);
  EXPECT_EQ(R.Body, R"({"error":"Internal Server Error"})");
  EXPECT_FALSE(Created);
}

TEST_F(Upload, TruncatedBodyIs400KeepsTheRawCopyAndTheEarlierPhoto) {
  WriteFile(Stored("item.jpg"), "the earlier photo");
  const std::string Whole = Form({{"caption", "x"}, {"photo", RandomBytes(20000, 4), "cat.jpg"}});
  const std::string Truncated = Whole.substr(0, Whole.size() / 2);  // ends inside the photo part
  TCurlResult R = Post("item", Truncated);
  EXPECT_EQ(R.Status, 400) << R.Body;
  auto Error = nlohmann::json::parse(R.Body);
  EXPECT_EQ(Error["error"], "Bad Request");
  EXPECT_TRUE(Error.contains("description"));
  EXPECT_TRUE(ReadFile(Stored("raw_item.jpg")) == Truncated);
  ExpectPhoto("item", "the earlier photo");
}

// A client replaces a photo only if nobody has changed it since it read it (If-Match), or
// stores one only where there is none yet (If-None-Match: *). A refused upload changes nothing,
// its raw copy included.
TEST_F(Upload, PreconditionsGuardTheStoredPhoto) {
  const std::string Multipart = "multipart/form-data; boundary=" + BOUNDARY;
  const std::string First = Form({{"photo", "first", "a.jpg"}});
  ASSERT_EQ(Post("item", First).Status, 200);
  const std::string ETag = Curl({Url("item")}).Header("ETag").value_or("");
  ASSERT_FALSE(ETag.empty());
  const std::string Second = Form({{"photo", "second", "b.jpg"}});
  const struct {
    const char* Name;
    std::string Field;
  } REFUSED[] = {
      {"If-None-Match: * on a stored photo", "If-None-Match: *"},
      {"If-None-Match holding the current tag", "If-None-Match: \"x\", " + ETag},
      {"If-Match with another tag", "If-Match: \"1-2.3\""},
      {"If-Match with the weak form of the tag", "If-Match: W/" + ETag},
      {"If-Match that does not parse", "If-Match: " + ETag + " x"},
      {"If-Unmodified-Since before the photo",
       "If-Unmodified-Since: Sun, 06 Nov 1994 08:49:37 GMT"},
  };
  for (const auto& Case : REFUSED) {
    TCurlResult R = Post("item", Second, Multipart, {Case.Field});
    EXPECT_EQ(R.Status, 412) << Case.Name << ": " << R.Body;
    EXPECT_EQ(nlohmann::json::parse(R.Body)["error"], "Precondition Failed") << Case.Name;
    EXPECT_TRUE(ReadFile(Stored("raw_item.jpg")) == First) << Case.Name;
    EXPECT_EQ(ReadFile(Stored("item.jpg")), "first") << Case.Name;
    EXPECT_EQ(Curl({Url("item")}).Header("ETag"), ETag) << Case.Name;
  }

  // An item with a raw copy but no photo has no current representation.
  ASSERT_EQ(Post("bare", Form({{"caption", "no photo"}})).Status, 200);
  const std::string BareRaw = ReadFile(Stored("raw_bare.jpg"));
  TCurlResult Star = Post("bare", Second, Multipart, {"If-Match: *"});
  EXPECT_EQ(Star.Status, 412) << "If-Match: * needs a photo to be there";
  EXPECT_TRUE(ReadFile(Stored("raw_bare.jpg")) == BareRaw);
  EXPECT_FALSE(fs::exists(Stored("bare.jpg")));

  const struct {
    const char* Name;
    const char* Item;
    std::string Field;
  } STORED[] = {
      {"If-Match with the current tag", "item", "If-Match: \"x\", " + ETag},
      {"If-None-Match with another tag", "item", "If-None-Match: \"1-2.3\""},
      {"If-Modified-Since, which a POST ignores", "item",
       "If-Modified-Since: Sun, 06 Nov 2094 08:49:37 GMT"},
      {"If-None-Match: * on an item without a photo", "bare", "If-None-Match: *"},
      {"If-None-Match: * on an item never uploaded", "new", "If-None-Match: *"},
  };
  for (const auto& Case : STORED) {
    TCurlResult R = Post(Case.Item, Second, Multipart, {Case.Field});
    EXPECT_EQ(R.Status, 200) << Case.Name << ": " << R.Body;
    EXPECT_TRUE(ReadFile(Stored("raw_" + std::string(Case.Item) + ".jpg")) == Second) << Case.Name;
    ExpectPhoto(Case.Item, "second");
    ASSERT_EQ(Post("item", First).Status, 200);  // back to the first photo, with a new tag
  }
}

// Uploads of two photos race with downloads of the same item: each download is one of the two
// photos, whole; never a mixture, a part, or a missing file.
TEST_F(Upload, ConcurrentUploadsAndDownloadsSeeWholePhotosOnly) {
  const std::string A = RandomBytes(400000, 5), B = RandomBytes(400000, 6);
  WriteFile(Stored("race.jpg"), A);
  WriteFile(Dir.File("a.jpg"), A);
  WriteFile(Dir.File("b.jpg"), B);
  std::atomic<int> Bad{0}, Downloads{0}, Uploads{0};
  std::vector<std::thread> Clients;
  for (int U = 0; U < 4; ++U)
    Clients.emplace_back([&, U] {
      for (int I = 0; I < 10; ++I) {
        const std::string& File = Dir.File((U + I) % 2 ? "a.jpg" : "b.jpg");
        TCurlResult R = Curl({"-F", "photo=@" + File + ";type=image/jpeg", Url("race")});
        if (R.Status == 200)
          ++Uploads;
        else
          ++Bad;
      }
    });
  for (int D = 0; D < 4; ++D)
    Clients.emplace_back([&] {
      for (int I = 0; I < 25; ++I) {
        TCurlResult R = Curl({Url("race")});
        if (R.Status == 200 && (R.Body == A || R.Body == B))
          ++Downloads;
        else
          ++Bad;
      }
    });
  for (std::thread& T : Clients) T.join();
  EXPECT_EQ(Bad, 0);
  EXPECT_EQ(Uploads, 40);
  EXPECT_EQ(Downloads, 100);
  const std::string Last = ReadFile(Stored("race.jpg"));
  EXPECT_TRUE(Last == A || Last == B);
}

}  // namespace
