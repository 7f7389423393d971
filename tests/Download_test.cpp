// GET images/{item}/photo over a real socket: the built host with the test module, whose
// store is QUARNEL_TEST_STORE, and curl as the client. One host serves the whole suite; each
// test starts from an empty store.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "support/SuiteHost.h"

namespace {

namespace fs = std::filesystem;
using QuarnelHost::testing::Curl;
using QuarnelHost::testing::TCurlResult;
using QuarnelHost::testing::THostProcess;
using QuarnelHost::testing::TSuiteHost;
using rtl::testing::Listing;
using rtl::testing::RandomBytes;
using rtl::testing::ReadFile;
using rtl::testing::WriteFile;

// Handed to the host as --max-body. The test of the limit sends MAX_BODY + 1 = 4097 bytes, one too
// many.
constexpr int MAX_BODY = 4096;

// The tests share one host process but no photos: SetUp replaces the store directory under the
// running host before each test. Whatever a test puts beside the store it has to remove itself.
class Download : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Host.Start({"--module", QUARNEL_TEST_MODULE_PATH, "--max-body", std::to_string(MAX_BODY)});
  }
  static void TearDownTestSuite() { Host.Stop(); }
  void SetUp() override {
    fs::remove_all(QUARNEL_TEST_STORE);
    fs::create_directories(QUARNEL_TEST_STORE);
  }

  static std::string Url(const std::string& APath) { return Host->Url() + APath; }
  // Adds no extension: the photo of item cat is Photo("cat") + ".jpg" or Photo("cat.jpg").
  static std::string Photo(const std::string& AItem) {
    return std::string(QUARNEL_TEST_STORE) + "/" + AItem;
  }

  // Reaches the suite's host, without further curl options. Exit code 0 means that an answer
  // arrived, not that it was a success: the 400 and 404 tests come through here too.
  static TCurlResult Get(const std::string& APath) {
    TCurlResult R = Curl({Url(APath)});
    EXPECT_EQ(R.ExitCode, 0) << R.Stderr;
    EXPECT_EQ(R.Header("X-Content-Type-Options"), "nosniff") << APath;
    return R;
  }

  // An empty ADescription leaves the description unchecked. A body that is not JSON makes parse
  // throw, which fails the test; a missing key reads as null and fails the comparison.
  static void ExpectError(const TCurlResult& AResult, int AStatus, const std::string& AError,
                          const std::string& ADescription) {
    EXPECT_EQ(AResult.Status, AStatus);
    EXPECT_EQ(AResult.Header("Content-Type"), "application/json");
    auto Body = nlohmann::json::parse(AResult.Body);
    EXPECT_EQ(Body["error"], AError) << AResult.Body;
    if (!ADescription.empty()) {
      EXPECT_EQ(Body["description"], ADescription) << AResult.Body;
    }
  }

  static inline TSuiteHost Host;
};

TEST_F(Download, ServesTheStoredFileExactlyAsImageJpeg) {
  // Items abc and abc.jpg are a pair: their files are abc.jpg and abc.jpg.jpg, so a host that
  // dropped the extension or did not add it would mix them up. The text row shows that the content
  // has no say in the Content-Type.
  const struct {
    const char* Item;
    std::string Content;
  } CASES[] = {
      {"abc", RandomBytes(3 * 1024 * 1024 + 17, 1)},  // larger than the socket buffers
      {"empty", ""},
      {"text", "this is not a JPEG image\n"},
      {"abc.jpg", "the photo of item abc.jpg"},  // lies in abc.jpg.jpg
  };
  for (const auto& C : CASES) WriteFile(Photo(C.Item) + ".jpg", C.Content);
  for (const auto& C : CASES) {
    TCurlResult R = Get("/images/" + std::string(C.Item) + "/photo");
    EXPECT_EQ(R.Status, 200) << C.Item;
    EXPECT_EQ(R.Header("Content-Type"), "image/jpeg") << C.Item;
    EXPECT_EQ(R.Header("Content-Length"), std::to_string(C.Content.size())) << C.Item;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 3 MiB of random bytes.
    EXPECT_TRUE(R.Body == C.Content) << C.Item << ": " << R.Body.size() << " bytes";
  }
}

// The host may keep a photo it serves open: a photo replaced or removed by hand is still
// served as it is now on the very next request.
TEST_F(Download, APhotoChangedByHandIsServedAsItIsNowOnTheNextRequest) {
  // The new texts have 10 and 12 bytes against 15 in the first photo, so a remembered length would
  // show as well as remembered content.
  const struct {
    const char* Change;
    std::function<void()> Make;
    int Status;
    std::string Body;
  } CASES[] = {
      {"moved over",
       [] {
         WriteFile(Photo("cat") + ".new", "moved over");
         fs::rename(Photo("cat") + ".new", Photo("cat") + ".jpg");
       },
       200, "moved over"},
      {"written over in place", [] { WriteFile(Photo("cat") + ".jpg", "written over"); }, 200,
       "written over"},
      {"removed", [] { fs::remove(Photo("cat") + ".jpg"); }, 404, ""},
  };
  for (const auto& C : CASES) {
    // Each case starts from the same first photo, whatever the one before did to the file. The
    // three requests then have the host serve it repeatedly before the change.
    WriteFile(Photo("cat") + ".jpg", "the first photo");
    for (int Round = 0; Round < 3; ++Round)
      EXPECT_EQ(Get("/images/cat/photo").Body, "the first photo");
    C.Make();
    TCurlResult R = Get("/images/cat/photo");
    EXPECT_EQ(R.Status, C.Status) << C.Change;
    if (C.Status == 200) EXPECT_EQ(R.Body, C.Body) << C.Change;
  }
}

// The description quotes the identifier after percent-decoding. The byte FF cannot occur in UTF-8,
// so U+FFFD, the bytes EF BF BD, is expected in its place, with the x after it kept.
TEST_F(Download, MissingPhotoIsNotFound) {
  WriteFile(Photo("abc"), "a file without the extension is no photo");
  ExpectError(Get("/images/abc/photo"), 404, "Not found", "'abc' is not found");
  WriteFile(Photo("abc.jpg"), "the photo of abc; the photo of abc.jpg would be abc.jpg.jpg");
  ExpectError(Get("/images/abc.jpg/photo"), 404, "Not found", "'abc.jpg' is not found");
  // An identifier that is not UTF-8 still gives a well-formed JSON answer.
  ExpectError(Get("/images/%FFx/photo"), 404, "Not found", "'\xEF\xBF\xBDx' is not found");
}

TEST_F(Download, RefusedIdentifiersTouchNothing) {
  // Files that a lookup by the decoded name would find: sub%2Fx decodes to sub/x, whose photo
  // would be sub/x.jpg, and %2E to a dot, whose photo would be ..jpg.
  fs::create_directories(Photo("sub"));
  WriteFile(Photo("sub") + "/x.jpg", "inside a sub-directory");
  WriteFile(Photo("..jpg"), "dots");
  WriteFile(Photo(".jpg"), "dot");
  const auto Before = Listing(QUARNEL_TEST_STORE);
  // The escapes stand for slash, backslash, colon, NUL and dot. Escaped, a slash stays inside one
  // path segment and reaches the host as part of the identifier.
  for (const char* Item :
       {"sub%2Fx", "sub%5Cx", "c%3Ax", "abc%00", "%2E", "%2E%2E", "%2E%2E%2Fimages%2Fabc"}) {
    TCurlResult R = Get("/images/" + std::string(Item) + "/photo");
    ExpectError(R, 400, "Bad Request", "");
    EXPECT_EQ(Listing(QUARNEL_TEST_STORE), Before) << Item;
  }
}

// Whoever can write into the store must not be able to have the host serve a file outside it;
// links placed by hand that stay inside it are served. The same on a kernel without openat2,
// where the host checks where the opened file lies instead.
TEST_F(Download, LinksAreFollowedOnlyWhileTheyStayInTheStore) {
  rtl::testing::TTempDir Outside;
  WriteFile(Outside.File("secret"), "a file outside the store");
  // Lies in the store's parent directory, which a link in the store reaches as ../beside.txt.
  // Neither SetUp nor Outside clears it, hence the remove at the end.
  const std::string Beside = fs::path(QUARNEL_TEST_STORE).parent_path() / "beside.txt";
  WriteFile(Beside, "a file beside the store");
  WriteFile(Photo("cat.jpg"), "the cat");
  fs::create_directories(Photo("sub"));
  WriteFile(Photo("sub/deep.jpg"), "deeper");
  // A relative target is resolved from the directory that holds the link, here the store. What
  // counts is where a link ends: up-and-back leaves the store and returns, and is served, while
  // out-chain starts with a link inside and ends outside. The up-and-back row needs the store
  // directory to be named images.
  const struct {
    const char* Item;
    std::string Target;
    const char* Body;  // nullptr: not found
  } CASES[] = {
      {"relative", "cat.jpg", "the cat"},
      {"absolute", Photo("cat.jpg"), "the cat"},
      {"chain", "relative.jpg", "the cat"},
      {"in-sub-directory", "sub/deep.jpg", "deeper"},
      {"up-and-back", "../images/cat.jpg", "the cat"},
      {"via-dot-dot-inside", "sub/../cat.jpg", "the cat"},
      {"out-absolute", Outside.File("secret"), nullptr},
      {"out-relative", "../beside.txt", nullptr},
      {"out-chain", "out-absolute.jpg", nullptr},
      {"out-through-directory-link", "outside-dir/secret", nullptr},
      {"out-to-system-file", "/etc/passwd", nullptr},
  };
  // Links may be made before their targets exist, so the order of the rows is free. The next SetUp
  // removes the links without following them.
  fs::create_directory_symlink(Outside.Path(), Photo("outside-dir"));
  for (const auto& C : CASES) fs::create_symlink(C.Target, Photo(std::string(C.Item) + ".jpg"));

  THostProcess Older({"--module", QUARNEL_TEST_MODULE_PATH}, {QUARNEL_WITHOUT_OPENAT2_PATH});
  for (const THostProcess* Server : {&*Host, &Older})
    for (const auto& C : CASES) {
      SCOPED_TRACE(std::string(Server == &*Host ? "with" : "without") + " openat2: " + C.Item);
      TCurlResult R = Curl({Server->Url() + "/images/" + C.Item + "/photo"});
      if (C.Body) {
        EXPECT_EQ(R.Status, 200);
        EXPECT_EQ(R.Body, C.Body);
      } else {
        EXPECT_EQ(R.Status, 404);
        // The whole object is compared: a link that leads out gets the same answer as a photo that
        // does not exist.
        EXPECT_EQ(nlohmann::json::parse(R.Body),
                  (nlohmann::json{{"error", "Not found"},
                                  {"description", "'" + std::string(C.Item) + "' is not found"}}));
      }
    }
  EXPECT_EQ(Older.Stop(), 0) << Older.Log();
  fs::remove(Beside);
}

TEST_F(Download, HostAnswersForPathsAndMethodsItDoesNotRoute) {
  TCurlResult Unknown = Get("/images/abc");
  // The capital F marks an unrouted path; a missing photo on a routed path answers "Not found".
  ExpectError(Unknown, 404, "Not Found", "");
  ExpectError(Get("/nothing/here"), 404, "Not Found", "");
  TCurlResult Put = Curl({"-X", "PUT", Url("/images/abc/photo")});
  ExpectError(Put, 405, "Method Not Allowed", "");
  EXPECT_EQ(Put.Header("Allow"), "GET, HEAD, POST, OPTIONS");
  // zz is not a pair of hex digits, so the path cannot be decoded.
  ExpectError(Get("/images/ab%zz/photo"), 400, "Bad Request", "");
}

TEST_F(Download, BodyOverTheLimitIs413AndTheHostKeepsServing) {
  WriteFile(Photo("abc.jpg"), "photo");
  const std::string Big(MAX_BODY + 1, 'x');
  // Without an extra field curl announces the length, 4097. With chunked coding no length comes
  // ahead, and the excess shows only as the chunks arrive.
  for (std::vector<std::string> Extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-H", "Transfer-Encoding: chunked"}}) {
    std::vector<std::string> Args{"--data-binary", Big, "-H", "Content-Type: text/plain"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    Args.push_back(Url("/images/abc/photo"));
    TCurlResult R = Curl(Args);
    ExpectError(R, 413, "Payload Too Large", "");
    TCurlResult After = Get("/images/abc/photo");
    EXPECT_EQ(After.Status, 200);
    EXPECT_EQ(After.Body, "photo");
  }
  EXPECT_FALSE(fs::exists(Photo("raw_abc.jpg")));  // the endpoint never ran
}

TEST_F(Download, ServerErrorKeepsItsDetailInTheLog) {
  fs::remove_all(QUARNEL_TEST_STORE);  // the upload cannot save its raw copy
  TCurlResult R =
      Curl({"--data-binary", "x", "-H", "Content-Type: text/plain", Url("/images/abc/photo")});
  // Put back before the checks, as parse throws on a body that is not JSON and would end the test
  // there.
  fs::create_directories(QUARNEL_TEST_STORE);
  EXPECT_EQ(R.Status, 500);
  EXPECT_EQ(nlohmann::json::parse(R.Body), (nlohmann::json{{"error", "Internal Server Error"}}));
  EXPECT_EQ(R.Body.find("teststore"), std::string::npos) << R.Body;
  EXPECT_EQ(R.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(Host->Log().find("teststore"), std::string::npos) << "the detail belongs in the log";
}

}  // namespace
