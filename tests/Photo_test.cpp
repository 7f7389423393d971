// The photo rules through the real host: its options reach the module, uploads that are no
// JPEG are answered 415, thumbnails are served with the photo's HTTP rules (validators, 304,
// ranges, HEAD), a width not in the list is 400, and a thumbnail made on a first request is made
// on the save pool even once GET calls have earned the event loop. curl is the client; the
// photos are made by TurboJPEG at run time.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "PhotoFixtures.h"
#include "support/HostProcess.h"
#include "support/RawHttp.h"

namespace {

namespace fs = std::filesystem;
using QuarnelHost::testing::Curl;
using QuarnelHost::testing::TAnswerReader;
using QuarnelHost::testing::TCurlResult;
using QuarnelHost::testing::THostProcess;
using QuarnelHost::testing::TRawAnswer;
using QuarnelHost::testing::TRawConnection;
using rtl::testing::ReadFile;
using rtl::testing::WriteFile;

class PhotoHost : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Host =
        new THostProcess({"--module", QUARNEL_TEST_MODULE_PATH, "--threads", "1", "--check-jpeg",
                          "--strip-metadata", "--widths", "320,160", "--thumbnail-quality", "75"});
    Dir = new rtl::testing::TTempDir;
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(Host->Stop(), 0) << Host->Log();
    delete Host;
    Host = nullptr;
    delete Dir;
    Dir = nullptr;
  }
  void SetUp() override {
    fs::remove_all(QUARNEL_TEST_STORE);
    fs::create_directories(QUARNEL_TEST_STORE);
  }

  static std::string Url(const std::string& APath) { return Host->Url() + APath; }
  static TCurlResult Upload(const std::string& AItem, const std::string& APhoto) {
    WriteFile(Dir->File("upload.jpg"), APhoto);
    return Curl({"-F", "photo=@" + Dir->File("upload.jpg"), Url("/images/" + AItem + "/photo")});
  }

  static inline THostProcess* Host = nullptr;
  static inline rtl::testing::TTempDir* Dir = nullptr;  // the files curl uploads
};

const std::string PHOTO = Photo::testing::Encode(Photo::testing::Quadrants(1200, 900));

TEST_F(PhotoHost, NoJpegIs415WithWhatWasFound) {
  const TCurlResult R = Upload("abc", "GIF89a and so on");
  EXPECT_EQ(R.Status, 415);
  EXPECT_EQ(nlohmann::json::parse(R.Body)["description"], "not a JPEG") << R.Body;
  EXPECT_FALSE(fs::exists(std::string(QUARNEL_TEST_STORE) + "/abc.jpg"));
  EXPECT_TRUE(fs::exists(std::string(QUARNEL_TEST_STORE) + "/raw_abc.jpg"));
}

TEST_F(PhotoHost, AThumbnailIsServedWithThePhotosRules) {
  ASSERT_EQ(Upload("abc", PHOTO).Status, 200);
  const TCurlResult Full = Curl({Url("/images/abc/photo?width=320")});
  ASSERT_EQ(Full.Status, 200) << Full.Body;
  EXPECT_EQ(Full.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(Full.Body, ReadFile(std::string(QUARNEL_TEST_STORE) + "/thumbnails/w320/abc.jpg"));
  EXPECT_EQ(Photo::testing::Decode(Full.Body).Width, 320);
  const std::string ETag = Full.Header("ETag").value_or("");
  ASSERT_FALSE(ETag.empty());
  EXPECT_TRUE(Full.Header("Last-Modified"));

  EXPECT_EQ(Curl({"-H", "If-None-Match: " + ETag, Url("/images/abc/photo?width=320")}).Status, 304);
  const TCurlResult Part = Curl({"-r", "0-9", Url("/images/abc/photo?width=320")});
  EXPECT_EQ(Part.Status, 206);
  EXPECT_EQ(Part.Body, Full.Body.substr(0, 10));
  const TCurlResult Head = Curl({"-I", Url("/images/abc/photo?width=320")});
  EXPECT_EQ(Head.Status, 200);
  EXPECT_EQ(Head.Header("Content-Length"), std::to_string(Full.Body.size()));
  EXPECT_NE(Curl({Url("/images/abc/photo?width=160")}).Header("ETag"), ETag);
}

// Both requests come on one connection, whose request objects the host keeps: the second has
// no width any more.
TEST_F(PhotoHost, AThumbnailThenThePhotoOnOneConnectionAreEachServedAsAsked) {
  ASSERT_EQ(Upload("abc", PHOTO).Status, 200);
  TRawConnection C(Host->Port());
  ASSERT_TRUE(
      C.Send("GET /images/abc/photo?width=320 HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /images/abc/photo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  TAnswerReader Answers(C.ReadUntilClosed());
  std::optional<TRawAnswer> Thumbnail = Answers.Next(), Photo = Answers.Next();
  ASSERT_TRUE(Thumbnail && Photo) << Answers.Rest();
  EXPECT_TRUE(Thumbnail->Body ==
              ReadFile(std::string(QUARNEL_TEST_STORE) + "/thumbnails/w320/abc.jpg"));
  EXPECT_TRUE(Photo->Body == ReadFile(std::string(QUARNEL_TEST_STORE) + "/abc.jpg"))
      << Photo->Body.size();
}

TEST_F(PhotoHost, AWidthNotInTheListIs400NamingTheList) {
  ASSERT_EQ(Upload("abc", PHOTO).Status, 200);
  const TCurlResult R = Curl({Url("/images/abc/photo?width=640")});
  EXPECT_EQ(R.Status, 400);
  EXPECT_EQ(nlohmann::json::parse(R.Body)["description"],
            "width '640' is not one of the thumbnail widths 160, 320");
  EXPECT_EQ(Curl({Url("/images/nobody/photo?width=320")}).Status, 404);
}

// Quick downloads earn the event loop; a thumbnail still to be made is made on the pool, as the
// host's log shows no slow call on a loop.
TEST_F(PhotoHost, AThumbnailMadeOnAFirstRequestIsMadeOnThePool) {
  ASSERT_EQ(Upload("quick", PHOTO).Status, 200);
  for (int Call = 0; Call < 40; ++Call)
    ASSERT_EQ(Curl({Url("/images/quick/photo?width=160")}).Status, 200);
  WriteFile(std::string(QUARNEL_TEST_STORE) + "/placed.jpg",
            Photo::testing::Encode(Photo::testing::Quadrants(4000, 3000)));
  const TCurlResult R = Curl({Url("/images/placed/photo?width=320")});
  EXPECT_EQ(R.Status, 200);
  EXPECT_EQ(Photo::testing::Decode(R.Body).Width, 320);
  EXPECT_EQ(Host->Log().find("on an event loop"), std::string::npos) << Host->Log();
}

}  // namespace
