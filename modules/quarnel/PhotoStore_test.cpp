// The endpoints under the host's photo rules, called directly with the host's objects against
// the unit tests' store: uploads refused with 415 and what was found, photos stored stripped
// (exiftool the judge) and owner-only, thumbnails made at upload and on a first request, once
// for requests that arrive together and never where the call may not wait.
#include "PhotoStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <set>
#include <thread>

#include "ImagesResource.h"
#include "PhotoFixtures.h"
#include "hostapi/Services.h"

namespace {

namespace fs = std::filesystem;
using ImagesResource::TImagesResource1;
using rtl::testing::ReadFile;
using rtl::testing::WriteFile;
using namespace Photo::testing;

// SetUp and TearDown delete this directory with all it holds, so nothing worth keeping may lie
// under it.
const std::string STORE = std::string(ImagesResource::ROOT_PATH) + "/images";

// One endpoint call's objects.
struct TCall {
  // Made anew for each call, so no header, parameter or answer of one call reaches the next. A
  // file stream the answer sends belongs to Response, so the call must outlive any use of it.
  Host::TEndpointContext Context;
  Host::TEndpointRequest Request;
  Host::TEndpointResponse Response;
};

// A fresh store, the photo rules of the test, and the warnings the module logs.
class PhotoRules : public ::testing::Test {
 protected:
  // The store is wiped here as well as in TearDown, so what an aborted run left behind cannot
  // change a test's outcome.
  void SetUp() override {
    fs::remove_all(STORE);
    fs::create_directories(STORE);
    FFormerSink = Host::SetLogSink([this](std::string_view AText) {
      // One of the tests calls the endpoint from several threads at once, and a warning may come
      // from any thread that logs.
      const std::lock_guard Lock(FLogMutex);
      FWarnings.emplace_back(AText);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so the former one must be back before the fixture is
    // destroyed.
    Host::SetLogSink(FFormerSink);
    fs::remove_all(STORE);
  }

  // Sends the photo as the single part of a hand-written form. The filename in the disposition is
  // what makes the form decoder take the part as a file; without it the photo would be a text
  // field. A refusal leaves as an exception, and ACall still holds the request body for the caller
  // to compare.
  void Post(TCall& ACall, const std::string& AItem, const std::string& APhoto) {
    const std::string Body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n\r\n" +
        APhoto + "\r\n--XyZ--\r\n";
    ACall.Request.GetHeaders().SetValue("Content-Type", "multipart/form-data; boundary=XyZ");
    ACall.Request.GetBody().GetStream().WriteBuffer(Body.data(),
                                                    static_cast<std::int64_t>(Body.size()));
    // Writing leaves the stream at its end, while the form decoder reads from the current position
    // on.
    ACall.Request.GetBody().GetStream().SetPosition(0);
    ACall.Request.GetParams().SetValue("item", AItem);
    // The rules are handed over at every call, so a test may change FRules between two calls.
    ACall.Context.SetPhotoRules(FRules);
    TImagesResource1(nullptr).PostItemPhoto(ACall.Context, ACall.Request, ACall.Response);
  }
  // For tests that need neither the request nor the answer afterwards; exceptions still pass
  // through.
  void Post(const std::string& AItem, const std::string& APhoto) {
    TCall Call;
    Post(Call, AItem, APhoto);
  }
  // GET of the item, "?width=" `AWidth` unless it is empty; the file the answer sends, or null.
  rtl::TFileStream* Get(TCall& ACall, const std::string& AItem, const std::string& AWidth) {
    ACall.Request.GetParams().SetValue("item", AItem);
    if (!AWidth.empty()) ACall.Request.GetQuery().SetValue("width", AWidth);
    ACall.Context.SetPhotoRules(FRules);
    TImagesResource1(nullptr).GetItemPhoto(ACall.Context, ACall.Request, ACall.Response);
    // The cast gives null both for an answer without a stream and for a stream that is no file.
    return dynamic_cast<rtl::TFileStream*>(ACall.Response.GetBody().GetStreamPtr());
  }
  std::string GetBytes(const std::string& AItem, const std::string& AWidth) {
    TCall Call;
    rtl::TFileStream* File = Get(Call, AItem, AWidth);
    // The bytes are read from disk by the file's name, not through the answer's stream. An answer
    // without a file gives the empty string.
    return File ? ReadFile(File->FileName()) : std::string();
  }
  // DELETE of the item, which must answer 204.
  void Delete(const std::string& AItem) {
    TCall Call;
    Call.Request.GetParams().SetValue("item", AItem);
    Call.Context.SetPhotoRules(FRules);
    TImagesResource1(nullptr).DeleteItemPhoto(Call.Context, Call.Request, Call.Response);
    EXPECT_EQ(Call.Response.GetStatusCode(), 204);
  }
  // The item's thumbnails in the store, as "w<width>", whatever widths the rules have now.
  static std::set<std::string> ThumbnailsOf(const std::string& AItem) {
    std::set<std::string> Widths;
    // A directory iterator throws on a missing directory, and this one is missing until a
    // thumbnail has been made.
    if (!fs::exists(STORE + "/thumbnails")) return Widths;
    for (const auto& Folder : fs::directory_iterator(STORE + "/thumbnails")) {
      if (fs::exists(Folder.path() / (AItem + ".jpg")))
        Widths.insert(Folder.path().filename().string());
    }
    return Widths;
  }

  // Each test runs in a fixture of its own, so it starts from the default rules and sets just
  // those it is about.
  Host::TPhotoRules FRules;
  // Working space for the helpers that write and read metadata, apart from the store so that their
  // files never show up in it.
  rtl::testing::TTempDir FDir;
  // Guards FWarnings while the sink appends to it.
  std::mutex FLogMutex;
  std::vector<std::string> FWarnings;

 private:
  Host::TLogSink FFormerSink;
};

// The sizes in the tests follow from these 400 x 300 pixels: a thumbnail 100 wide is 300 * 100 /
// 400 = 75 high.
const std::string PHOTO = Encode(Quadrants(400, 300));

// The mask keeps the permission bits and drops the file type: 0100600 becomes 0600. For a missing
// file Status stays zeroed and the result is 0, which no expected mode equals.
int Mode(const std::string& APath) {
  struct stat Status {};
  ::stat(APath.c_str(), &Status);
  return static_cast<int>(Status.st_mode & 0777);
}

TEST_F(PhotoRules, CheckRefusesWith415AfterTheRawCopyAndKeepsTheEarlierPhoto) {
  FRules.CheckJpeg = true;
  // The limit is 120000 pixels, which the first upload meets exactly and passes; one row more, 400
  // x 301 = 120400, is refused.
  FRules.MaxPixels = 400 * 300;
  Post("abc", PHOTO);
  const struct {
    const char* Label;
    std::string Photo;
    std::string Description;
  } CASES[] = {
      {"empty", "", "not a JPEG"},
      {"text", "holiday.jpg", "not a JPEG"},
      {"cut short", PHOTO.substr(0, 100), "truncated header"},
      {"one row too many", Encode(Quadrants(400, 301)), "400 x 301 is more than --max-pixels"},
  };
  for (const auto& Case : CASES) {
    TCall Call;
    try {
      Post(Call, "abc", Case.Photo);
      ADD_FAILURE() << Case.Label << ": stored";
    } catch (const Host::EHostError& E) {
      EXPECT_EQ(E.GetStatus(), 415) << Case.Label;
      EXPECT_EQ(E.GetError(), "Unsupported Media Type") << Case.Label;
      EXPECT_EQ(E.GetDescription(), Case.Description) << Case.Label;
    }
    rtl::TMemoryStream& Body = Call.Request.GetBody().GetStream();
    // The raw copy is the whole request body, boundary lines included, and is overwritten even by
    // an upload that is then refused. Just the photo itself stays the earlier one.
    EXPECT_EQ(ReadFile(STORE + "/raw_abc.jpg"),
              std::string(static_cast<const char*>(Body.Memory()), Body.GetSize()))
        << Case.Label;
    EXPECT_EQ(ReadFile(STORE + "/abc.jpg"), PHOTO) << Case.Label;
  }
}

// The thumbnails are made while the raw copy is saved; when that save fails, neither the photo
// nor a thumbnail of it is stored, and the earlier ones stay.
TEST_F(PhotoRules, AFailedRawSaveStoresNeitherThePhotoNorItsThumbnails) {
  FRules.CheckJpeg = true;
  FRules.Widths = {64, 160};
  Post("abc", PHOTO);
  auto Thumbnails = [] {
    return ReadFile(STORE + "/thumbnails/w64/abc.jpg") +
           ReadFile(STORE + "/thumbnails/w160/abc.jpg");
  };
  const std::string Earlier = Thumbnails();
  // A directory in the place of the raw copy makes saving it fail, as a file cannot take a
  // directory's name.
  fs::remove(STORE + "/raw_abc.jpg");
  fs::create_directories(STORE + "/raw_abc.jpg");
  // This is a valid JPEG, so the check lets it pass and the error is the stream's, not a 415. It
  // differs from PHOTO in size, so storing it or its thumbnails would show in the comparisons
  // below.
  EXPECT_THROW(Post("abc", Encode(Quadrants(320, 240), 60)), rtl::EStreamError);
  EXPECT_EQ(ReadFile(STORE + "/abc.jpg"), PHOTO);
  EXPECT_EQ(Thumbnails(), Earlier);
}

TEST_F(PhotoRules, StripStoresThePhotoWithoutPersonalDataAndTheRawCopyAsItCame) {
  FRules.StripMetadata = true;
  const std::string Camera = WithCameraMetadata(PHOTO, 6, FDir);
  Post("abc", Camera);
  const std::string Stored = ReadFile(STORE + "/abc.jpg");
  const auto Tags = ExifTags(Stored, FDir);
  EXPECT_FALSE(Tags.contains("GPS:GPSLatitude"));
  EXPECT_FALSE(Tags.contains("ExifIFD:SerialNumber"));
  EXPECT_FALSE(Tags.contains("XMP-dc:Creator"));
  // The orientation outlives the stripping, since without it a viewer would show the photo turned
  // the wrong way.
  EXPECT_EQ(Tags.at("IFD0:Orientation"), "6");
  // Equal pixels show that stripping left the picture itself as it was.
  EXPECT_EQ(Decode(Stored), Decode(Camera));
  // The raw copy is searched, not compared, because the form's boundary and header lines surround
  // the photo in it.
  EXPECT_NE(ReadFile(STORE + "/raw_abc.jpg").find(Camera), std::string::npos);
  // CheckJpeg is not set here: stripping by itself refuses what it cannot parse.
  EXPECT_THROW(Post("abc", "no JPEG"), Host::EHostError) << "what cannot be stripped";
}

TEST_F(PhotoRules, StoredFilesAreOwnerOnlyWhateverTheUmask) {
  FRules.Widths = {100};
  // With a umask of 0 the system takes no permission away, so the modes seen are those the store
  // asked for. The umask belongs to the whole process and is put back right after the upload.
  const mode_t Before = ::umask(0);
  Post("abc", PHOTO);
  ::umask(Before);
  for (const std::string Path : {"/abc.jpg", "/raw_abc.jpg", "/thumbnails/w100/abc.jpg"})
    EXPECT_EQ(Mode(STORE + Path), 0600) << Path;
}

TEST_F(PhotoRules, UploadMakesEachWidthAndGetServesIt) {
  FRules.Widths = {160, 320, 640};
  Post("abc", PHOTO);
  // Heights follow the photo's 4:3 shape: 160 gives 120 and 320 gives 240. A photo is not
  // enlarged, so width 640 yields a 400 x 300 picture, still filed under w640.
  for (const auto& [Width, Size] :
       {std::pair(160, std::pair(160, 120)), std::pair(320, std::pair(320, 240)),
        std::pair(640, std::pair(400, 300))}) {
    const TImage Thumbnail = Decode(GetBytes("abc", std::to_string(Width)));
    EXPECT_EQ(std::pair(Thumbnail.Width, Thumbnail.Height), Size) << Width;
    EXPECT_TRUE(fs::is_regular_file(STORE + "/thumbnails/w" + std::to_string(Width) + "/abc.jpg"));
  }
  EXPECT_EQ(GetBytes("abc", ""), PHOTO);
}

TEST_F(PhotoRules, AWidthNotInTheListIsABadRequestNamingTheList) {
  WriteFile(STORE + "/abc.jpg", PHOTO);
  // The text must match a listed width exactly: a lenient number parser would read "320px" as 320
  // and "+160" as 160. The message quotes the text as it was asked.
  for (const auto& [Widths, Asked, Description] :
       {std::tuple(std::vector<int>{160, 320}, "200",
                   "width '200' is not one of the thumbnail widths 160, 320"),
        std::tuple(std::vector<int>{160, 320}, "320px",
                   "width '320px' is not one of the thumbnail widths 160, 320"),
        std::tuple(std::vector<int>{160, 320}, "+160",
                   "width '+160' is not one of the thumbnail widths 160, 320"),
        std::tuple(std::vector<int>{}, "320",
                   "width '320' is not one of the thumbnail widths (none)")}) {
    FRules.Widths = Widths;
    TCall Call;
    try {
      Get(Call, "abc", Asked);
      ADD_FAILURE() << Asked << ": served";
    } catch (const Host::EHostError& E) {
      EXPECT_EQ(E.GetStatus(), 400);
      EXPECT_EQ(E.GetDescription(), Description);
    }
  }
  FRules.Widths = {160};
  TCall Call;
  // The width is in the list now, so the refusal comes from the missing photo.
  EXPECT_THROW(Get(Call, "unknown", "160"), Host::EHostError) << "404 for an unknown item";
}

TEST_F(PhotoRules, AHandPlacedPhotoGetsItsThumbnailWhereTheCallMayWait) {
  FRules.Widths = {100};
  WriteFile(STORE + "/abc.jpg", PHOTO);
  TCall OnLoop;
  OnLoop.Context.SetMayWait(false);
  // A call that may not wait gets no file; it asks to be called again instead, and the flag read
  // next carries that request.
  EXPECT_EQ(Get(OnLoop, "abc", "100"), nullptr);
  EXPECT_TRUE(OnLoop.Context.TakeCallAgain());
  EXPECT_FALSE(fs::exists(STORE + "/thumbnails")) << "nothing made on the loop";

  EXPECT_EQ(Decode(GetBytes("abc", "100")).Height, 75);
  // Replaced by hand since: made again from the new photo.
  WriteFile(STORE + "/abc.jpg", Encode(Quadrants(400, 200)));
  // The height tells the two apart: 50 comes from the 400 x 200 photo, 75 would be the stale
  // thumbnail.
  EXPECT_EQ(Decode(GetBytes("abc", "100")).Height, 50);
}

TEST_F(PhotoRules, RequestsArrivingTogetherMakeTheThumbnailOnce) {
  FRules.Widths = {100, 200};
  WriteFile(STORE + "/abc.jpg", Encode(Quadrants(2000, 1500)));
  constexpr int CALLS = 8;
  std::vector<ino_t> Inodes(CALLS);
  // Holds each thread until all eight have arrived, so that their requests overlap.
  std::barrier Start(CALLS);
  std::vector<std::thread> Threads;
  for (int Index = 0; Index < CALLS; ++Index) {
    // Index is captured by value because the loop changes it; each thread writes its own element
    // of Inodes, which needs no lock.
    Threads.emplace_back([&, Index] {
      TCall Call;
      Start.arrive_and_wait();
      // The inode is taken from the open handle, so it identifies the file this call was really
      // given. A thumbnail made twice would show as two inodes, even under the same path.
      struct stat Status {};
      ::fstat(Get(Call, "abc", "200")->Handle(), &Status);
      Inodes[Index] = Status.st_ino;
    });
  }
  for (std::thread& Thread : Threads) Thread.join();
  for (const ino_t Inode : Inodes) EXPECT_EQ(Inode, Inodes[0]);
}

// A deleted photo's thumbnails go with it, those of widths the host made before and makes no
// longer too; another item's stay.
TEST_F(PhotoRules, DeleteRemovesTheThumbnailsOfEveryWidthEverMade) {
  FRules.Widths = {100, 200};
  Post("abc", PHOTO);
  Post("other", PHOTO);
  ASSERT_EQ(ThumbnailsOf("abc"), (std::set<std::string>{"w100", "w200"}));
  // Width 200 has left the rules, yet its thumbnail must go too, so deletion cannot rely on the
  // current list.
  FRules.Widths = {100};
  Delete("abc");
  EXPECT_EQ(rtl::testing::Names(STORE),
            (std::set<std::string>{"other.jpg", "raw_other.jpg", "thumbnails"}));
  EXPECT_TRUE(ThumbnailsOf("abc").empty());
  EXPECT_EQ(ThumbnailsOf("other"), (std::set<std::string>{"w100", "w200"}));
  FRules.Widths = {};
  Delete("other");
  EXPECT_TRUE(ThumbnailsOf("other").empty());
}

// A replaced photo leaves no thumbnail of itself behind: the widths the host makes now are
// made anew, and every other width's thumbnail of the item goes.
TEST_F(PhotoRules, AReplacedPhotoLeavesNoThumbnailOfTheOldOne) {
  const std::string Later = Encode(Quadrants(400, 200));
  // Each case begins with thumbnails at 100 and 200. Narrower rules drop w200, new ones add w300,
  // and an empty list leaves none. The last upload is stored although it is no JPEG, and the old
  // photo's thumbnails still go.
  for (const auto& [Widths, Photo, Left] :
       {std::tuple(std::vector<int>{100}, Later, std::set<std::string>{"w100"}),
        std::tuple(std::vector<int>{100, 300}, Later, std::set<std::string>{"w100", "w300"}),
        std::tuple(std::vector<int>{}, Later, std::set<std::string>{}),
        std::tuple(std::vector<int>{100}, std::string("no JPEG"), std::set<std::string>{})}) {
    FRules.Widths = {100, 200};
    Post("abc", PHOTO);
    FRules.Widths = Widths;
    Post("abc", Photo);
    EXPECT_EQ(ThumbnailsOf("abc"), Left) << Widths.size() << " widths, " << Photo.size();
    if (Left.count("w100")) {
      // Height 50 belongs to the later photo; the earlier one would give 75.
      EXPECT_EQ(Decode(GetBytes("abc", "100")).Height, 50);
    }
  }
}

TEST_F(PhotoRules, AThumbnailIsOpenedOnlyWhereItsLinkStaysInTheStore) {
  FRules.Widths = {100};
  const rtl::testing::TTempDir Outside;
  WriteFile(Outside.File("secret.jpg"), PHOTO);
  WriteFile(STORE + "/abc.jpg", PHOTO);
  fs::create_directories(STORE + "/thumbnails/w100");
  // The target is a readable photo 400 wide, so following the link would show as width 400 instead
  // of 100.
  fs::create_symlink(Outside.File("secret.jpg"), STORE + "/thumbnails/w100/abc.jpg");
  // The link out counts as no thumbnail: one is made in its place from the photo.
  EXPECT_EQ(Decode(GetBytes("abc", "100")).Width, 100);
  EXPECT_FALSE(fs::is_symlink(STORE + "/thumbnails/w100/abc.jpg"));
  // The new thumbnail replaced the link and was not written through it.
  EXPECT_EQ(ReadFile(Outside.File("secret.jpg")), PHOTO);
}

TEST_F(PhotoRules, APhotoThatGivesNoThumbnailIsStoredAndTheReasonLogged) {
  FRules.Widths = {100};
  Post("abc", "no JPEG at all");
  EXPECT_EQ(ReadFile(STORE + "/abc.jpg"), "no JPEG at all");
  EXPECT_FALSE(fs::exists(STORE + "/thumbnails/w100/abc.jpg"));
  // Asserted, because the next line reads the first element.
  ASSERT_EQ(FWarnings.size(), 1u);
  EXPECT_EQ(FWarnings[0], "no thumbnails of 'abc': not a JPEG");
  TCall Call;
  try {
    Get(Call, "abc", "100");
    ADD_FAILURE() << "served";
  } catch (const Host::EHostError& E) {
    // The photo exists and the width is allowed, but no thumbnail can be made from it, which
    // answers 404 and not 400.
    EXPECT_EQ(E.GetStatus(), 404);
    EXPECT_EQ(E.GetDescription(), "'abc' has no thumbnail 100 wide");
  }
}

}  // namespace
