// Store rules of ImagesResource, and its endpoints called directly with the host's request and
// response objects against a store directory of the test's own.
#include "ImagesResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostapi/Services.h"
#include "rtl/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using ImagesResource::TImagesResource1;
using rtl::testing::ReadFile;
using rtl::testing::WriteFile;

// Checks the item name rules as pure text, then the three endpoints against real files on disk.
// The table test compares each name's verdict and, for an accepted name, the two paths built from
// it. The endpoint tests put files in the store, call one method through a fixture helper, and
// then judge the raised error, the response and what is left in the directory. They share this one
// fixed directory, which is emptied before each test and removed after it, so two of them must not
// run at the same time. The last test adds reader threads to look for half-written photos.
const std::string STORE = std::string(ImagesResource::ROOT_PATH) + "/images";

// One row of the name table. For a refused name both file names stay empty and are not read.
struct TNameCase {
  const char* Label;
  // A `std::string` rather than a C string, so that a row can hold a NUL byte inside the name by
  // giving the length.
  std::string Item;
  bool Plain;
  std::string PhotoFile;  // expected file names when plain
  std::string RawFile;
};

// "raw_" + item + ".jpg" must fit in 255 bytes: items of up to 247 bytes are taken.
const TNameCase NAME_CASES[] = {
    {"simple", "abc", true, "abc.jpg", "raw_abc.jpg"},
    {"ending added again", "abc.jpg", true, "abc.jpg.jpg", "raw_abc.jpg.jpg"},
    {"raw prefix, the raw copy of another item", "raw_abc", false, "", ""},
    {"raw prefix alone", "raw_", false, "", ""},
    {"raw prefix in capitals", "RAW_abc", true, "RAW_abc.jpg", "raw_RAW_abc.jpg"},
    {"raw without the underscore", "rawabc", true, "rawabc.jpg", "raw_rawabc.jpg"},
    {"raw prefix inside", "a_raw_b", true, "a_raw_b.jpg", "raw_a_raw_b.jpg"},
    {"spaces", "my photo 2", true, "my photo 2.jpg", "raw_my photo 2.jpg"},
    {"inner dots", "a.b..c", true, "a.b..c.jpg", "raw_a.b..c.jpg"},
    {"leading dot", ".abc", true, ".abc.jpg", "raw_.abc.jpg"},
    {"three dots", "...", true, "....jpg", "raw_....jpg"},
    {"non-ASCII", "Größe-фото", true, "Größe-фото.jpg", "raw_Größe-фото.jpg"},
    {"tilde, last byte before DEL", "a~b", true, "a~b.jpg", "raw_a~b.jpg"},
    {"bytes above DEL", "a\x80\xFF", true, "a\x80\xFF.jpg", "raw_a\x80\xFF.jpg"},
    {"longest", std::string(247, 'x'), true, std::string(247, 'x') + ".jpg",
     "raw_" + std::string(247, 'x') + ".jpg"},
    {"one byte too long", std::string(248, 'x'), false, "", ""},
    {"empty", "", false, "", ""},
    {"single dot", ".", false, "", ""},
    {"two dots", "..", false, "", ""},
    {"slash", "a/b", false, "", ""},
    {"leading slash", "/etc", false, "", ""},
    {"parent path", "../abc", false, "", ""},
    {"backslash", "a\\b", false, "", ""},
    {"colon", "c:abc", false, "", ""},
    {"NUL byte", std::string("abc\0.png", 8), false, "", ""},
    {"line break", "a\nb", false, "", ""},
    {"CR LF alone", "\r\n", false, "", ""},
    {"tab", "a\tb", false, "", ""},
    {"first control byte", "a\x01", false, "", ""},
    {"last control byte",
     "\x1F"
     "abc",
     false, "", ""},
    {"escape sequence", "\x1B[31mred", false, "", ""},
    {"DEL", "abc\x7F", false, "", ""},
};

// The longest rows pin the limit to the raw copy: 4 + 247 + 4 bytes make 255, while 248 would make
// 256, although the photo's own name would then still fit with 252. An ending in the item is not
// recognised, so "abc.jpg" becomes "abc.jpg.jpg" and cannot collide with item "abc".
TEST(ItemNames, VerdictsAndFileNames) {
  for (const TNameCase& Case : NAME_CASES) {
    // Names the row in a failure message, since several items are empty or unprintable.
    SCOPED_TRACE(Case.Label);
    EXPECT_EQ(ImagesResource::IsPlainItemName(Case.Item), Case.Plain);
    if (Case.Plain) {
      EXPECT_EQ(ImagesResource::ItemPhotoPath(Case.Item), STORE + "/" + Case.PhotoFile);
      EXPECT_EQ(ImagesResource::ItemRawPath(Case.Item), STORE + "/" + Case.RawFile);
    }
  }
}

// The entries directly in the store, subfolders included by name but not by content. Being a set,
// it compares equal whatever order the directory is read in.
std::set<std::string> StoreListing() { return rtl::testing::Names(STORE); }

// A fresh, empty store and one resource instance; a request for the item of each call.
class ImagesEndpoints : public ::testing::Test {
 protected:
  // Removes the directory first as well, because a run that was cut short never reached
  // `TearDown`.
  void SetUp() override {
    fs::remove_all(STORE);
    fs::create_directories(STORE);
  }
  void TearDown() override { fs::remove_all(STORE); }

  // Fills a request with a two-part form. The "note" part comes first, so the photo has to be
  // found by its part name and not by its position. Static and given its request, so that a test
  // can also fill requests other than the fixture's. Meant for a request whose body is still
  // empty.
  static void SetUpForm(Host::TEndpointRequest& ARequest, const std::string& AContent) {
    // The line break before each delimiter belongs to the delimiter, so the decoded photo is
    // exactly `AContent`, with nothing added at its end.
    const std::string Body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
        "holiday\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"photo\"; filename=\"p.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n" +
        AContent + "\r\n--XyZ--\r\n";
    ARequest.GetHeaders().SetValue("Content-Type", "multipart/form-data; boundary=XyZ");
    ARequest.GetBody().GetStream().WriteBuffer(Body.data(), static_cast<std::int64_t>(Body.size()));
    // Writing leaves the position at the end; without the rewind a reader of the stream would find
    // nothing.
    ARequest.GetBody().GetStream().SetPosition(0);
  }

  void Get(const std::string& AItem) {
    Request.GetParams().SetValue("item", AItem);
    Resource.GetItemPhoto(Context, Request, Response);
  }
  // The body must have been filled before, as this sets only the item.
  void Post(const std::string& AItem) {
    Request.GetParams().SetValue("item", AItem);
    Resource.PostItemPhoto(Context, Request, Response);
  }
  void Delete(const std::string& AItem) {
    Request.GetParams().SetValue("item", AItem);
    Resource.DeleteItemPhoto(Context, Request, Response);
  }

  TImagesResource1 Resource{nullptr};
  Host::TEndpointContext Context;
  Host::TEndpointRequest Request;
  // GoogleTest builds a new fixture for each test, so this starts untouched: a status of 0 and a
  // body of kind `None` at the end mean that the endpoint set neither.
  Host::TEndpointResponse Response;
};

// Runs six names through three methods on the same request and response. That works because a
// refused call must leave the response as it was, so anything set by one call shows up in the
// checks that follow.
TEST_F(ImagesEndpoints, RefusedIdentifiersTouchNoFile) {
  // Files that the refused names would reach if they were joined unchecked.
  fs::create_directories(STORE + "/a");
  WriteFile(STORE + "/a/b.jpg", "inner");
  WriteFile(STORE + "/..jpg", "dots");
  // Item "raw_x" would have this file as its photo, so a download would hand out x's whole form
  // and a removal would delete it.
  WriteFile(STORE + "/raw_x.jpg", "the whole form of x's last upload");
  WriteFile(STORE + "/raw_raw_x.jpg", "raw");
  const std::set<std::string> Files{"a", "..jpg", "raw_x.jpg", "raw_raw_x.jpg"};
  SetUpForm(Request, "picture");
  const struct {
    std::string Item;
    // Control bytes are expected as visible text, a backslash, "x" and two capital hex digits, so
    // that an identifier cannot put a raw line break into the message.
    std::string Description;
  } Cases[] = {
      {"a/b", "'a/b' is not a valid item identifier"},
      {"..", "'..' is not a valid item identifier"},
      {"", "'' is not a valid item identifier"},
      {std::string("a\0\x1F\x7F", 4), "'a\\x00\\x1F\\x7F' is not a valid item identifier"},
      {"\r\n", "'\\x0D\\x0A' is not a valid item identifier"},
      {"raw_x", "'raw_x' is not a valid item identifier"},
  };
  const std::pair<const char*, std::function<void(const std::string&)>> METHODS[] = {
      {" GET", [this](const std::string& AItem) { Get(AItem); }},
      {" POST", [this](const std::string& AItem) { Post(AItem); }},
      {" DELETE", [this](const std::string& AItem) { Delete(AItem); }}};
  for (const auto& Case : Cases) {
    for (const auto& [Method, Call] : METHODS) {
      SCOPED_TRACE(Case.Description + Method);
      try {
        Call(Case.Item);
        // Reached only when the call returns; an exception of another type leaves the test body
        // and fails the test as well.
        ADD_FAILURE() << "no error raised";
      } catch (const Host::EHostError& E) {
        EXPECT_EQ(E.GetStatus(), 400);
        EXPECT_EQ(E.GetError(), "Bad Request");
        EXPECT_EQ(E.GetDescription(), Case.Description);
      }
      EXPECT_EQ(StoreListing(), Files);
      // The listing shows only names, so an overwritten file is noticed only by its content.
      EXPECT_EQ(ReadFile(STORE + "/raw_x.jpg"), "the whole form of x's last upload");
      EXPECT_EQ(Response.GetBody().GetKind(), Host::TEndpointResponseBody::TKind::None);
      EXPECT_EQ(Response.GetStatusCode(), 0);
    }
  }
}

// The stream has to be the opened file itself, at its first byte, and not a copy in memory. The
// content is deliberately no JPEG: here the type comes without regard to the bytes.
TEST_F(ImagesEndpoints, DownloadHandsTheOpenFileToTheResponse) {
  WriteFile(STORE + "/abc.jpg", "not really a JPEG");
  Get("abc");
  const Host::TEndpointResponseBody& Body = Response.GetBody();
  // An assertion that ends the test, since the stream is used below.
  ASSERT_EQ(Body.GetKind(), Host::TEndpointResponseBody::TKind::Stream);
  EXPECT_EQ(Body.GetContentType(), "image/jpeg");
  auto* File = dynamic_cast<rtl::TFileStream*>(Body.GetStreamPtr());
  ASSERT_NE(File, nullptr);
  EXPECT_EQ(File->FileName(), STORE + "/abc.jpg");
  EXPECT_EQ(File->GetPosition(), 0);
  EXPECT_EQ(Response.GetStatusCode(), 0);
  EXPECT_TRUE(Response.GetHeaders().GetFields().empty());
}

// Four ways to find nothing: no entry, a directory, a link whose target is absent, and an item
// that already carries the ending. The last looks for "plain.jpg.jpg" although "plain.jpg" exists.
TEST_F(ImagesEndpoints, DownloadFindsNoPhotoWhereNoRegularFileIs) {
  fs::create_directories(STORE + "/folder.jpg");
  fs::create_symlink(STORE + "/gone.bin", STORE + "/dangling.jpg");
  WriteFile(STORE + "/plain.jpg", "photo");
  for (const std::string Item : {"missing", "folder", "dangling", "plain.jpg"}) {
    SCOPED_TRACE(Item);
    try {
      Get(Item);
      ADD_FAILURE() << "no error raised";
    } catch (const Host::EHostError& E) {
      EXPECT_EQ(E.GetStatus(), 404);
      EXPECT_EQ(E.GetError(), "Not found");
      EXPECT_EQ(E.GetDescription(), "'" + Item + "' is not found");
    }
  }
}

// The link's target lies in the store too, and its own name needs no photo ending.
TEST_F(ImagesEndpoints, DownloadFollowsALinkToAPhoto) {
  WriteFile(STORE + "/target.bin", "linked photo");
  fs::create_symlink(STORE + "/target.bin", STORE + "/linked.jpg");
  Get("linked");
  EXPECT_EQ(Response.GetBody().GetKind(), Host::TEndpointResponseBody::TKind::Stream);
}

TEST_F(ImagesEndpoints, UploadStoresRawBodyAndPhotoAndAnswersNothing) {
  // Holds a NUL byte and a near copy of the delimiter, "--XyZ-" without its second closing dash.
  // Decoding that stopped at either would store a shortened photo.
  const std::string Photo("\xFF\xD8\xFF\0\r\n--XyZ-\xFF\xD9", 13);
  SetUpForm(Request, Photo);
  Post("abc");
  rtl::TMemoryStream& Body = Request.GetBody().GetStream();
  // The raw copy is the entire body, delimiters and "note" part included, whatever position the
  // stream was left at.
  EXPECT_EQ(ReadFile(STORE + "/raw_abc.jpg"),
            std::string(static_cast<const char*>(Body.Memory()), Body.GetSize()));
  EXPECT_EQ(ReadFile(STORE + "/abc.jpg"), Photo);
  // Exactly two entries, so no temporary file may stay behind.
  EXPECT_EQ(StoreListing(), (std::set<std::string>{"abc.jpg", "raw_abc.jpg"}));
  EXPECT_EQ(Response.GetBody().GetKind(), Host::TEndpointResponseBody::TKind::None);
  EXPECT_EQ(Response.GetStatusCode(), 0);
}

// The raw copy's name fills all 255 bytes, so a save that went through a longer temporary name
// would fail where names end at that length.
TEST_F(ImagesEndpoints, UploadUnderTheLongestIdentifierStoresBothFiles) {
  const std::string Item(247, 'x');
  SetUpForm(Request, "picture");
  Post(Item);
  EXPECT_EQ(ReadFile(STORE + "/" + Item + ".jpg"), "picture");
  EXPECT_TRUE(fs::is_regular_file(STORE + "/raw_" + Item + ".jpg"));
}

// A directory in the raw copy's place makes that save fail. No photo may exist afterwards, so the
// raw copy has to be saved first.
TEST_F(ImagesEndpoints, UploadWhoseRawSaveFailsStoresNoPhoto) {
  fs::create_directories(STORE + "/raw_abc.jpg");
  SetUpForm(Request, "picture");
  EXPECT_THROW(Post("abc"), rtl::EStreamError);
  EXPECT_FALSE(fs::exists(STORE + "/abc.jpg"));
}

TEST_F(ImagesEndpoints, UploadWhoseBodyCannotBeDecodedKeepsItsRawCopy) {
  // Ends without the closing delimiter, which makes the form undecodable. The raw copy must
  // therefore be written before decoding starts.
  const std::string Body = "--XyZ\r\nContent-Disposition: form-data; name=\"photo\"\r\n\r\ncut";
  Request.GetHeaders().SetValue("Content-Type", "multipart/form-data; boundary=XyZ");
  Request.GetBody().GetStream().WriteBuffer(Body.data(), static_cast<std::int64_t>(Body.size()));
  Request.GetBody().GetStream().SetPosition(0);
  EXPECT_ANY_THROW(Post("abc"));
  EXPECT_EQ(ReadFile(STORE + "/raw_abc.jpg"), Body);
  EXPECT_EQ(StoreListing(), (std::set<std::string>{"raw_abc.jpg"}));
}

// An upload does not create the store directory; the error reaches the caller as the runtime's own
// type.
TEST_F(ImagesEndpoints, UploadIntoAMissingStoreFailsWithTheFileError) {
  fs::remove_all(STORE);
  SetUpForm(Request, "picture");
  EXPECT_THROW(Post("abc"), rtl::EFCreateError);
  EXPECT_FALSE(fs::exists(STORE));
}

// Either file alone is enough for a 204; only when both are absent is the item not found.
TEST_F(ImagesEndpoints, DeleteRemovesThePhotoAndTheRawCopyAndAnswers204) {
  const std::pair<const char*, std::set<std::string>> CASES[] = {
      {"both files", {"abc.jpg", "raw_abc.jpg"}},
      {"a photo copied in by hand", {"abc.jpg"}},
      {"an upload without a photo part", {"raw_abc.jpg"}},
  };
  for (const auto& [Name, Files] : CASES) {
    SCOPED_TRACE(Name);
    for (const std::string& File : Files) WriteFile(STORE + "/" + File, "x");
    // Shares its first letters with "abc", so a removal that matched by prefix would take it too.
    WriteFile(STORE + "/abcd.jpg", "another item");
    // A new response per case, so that the 204 of the case before cannot satisfy this one.
    Host::TEndpointResponse Fresh;
    Request.GetParams().SetValue("item", "abc");
    Resource.DeleteItemPhoto(Context, Request, Fresh);
    EXPECT_EQ(Fresh.GetStatusCode(), 204);
    EXPECT_EQ(Fresh.GetBody().GetKind(), Host::TEndpointResponseBody::TKind::None);
    EXPECT_EQ(StoreListing(), std::set<std::string>{"abcd.jpg"});
  }
}

TEST_F(ImagesEndpoints, DeleteOfAnItemWithNeitherFileIsNotFound) {
  WriteFile(STORE + "/other.jpg", "x");
  try {
    Delete("abc");
    ADD_FAILURE() << "no error raised";
  } catch (const Host::EHostError& E) {
    EXPECT_EQ(E.GetStatus(), 404);
    EXPECT_EQ(E.GetError(), "Not found");
    EXPECT_EQ(E.GetDescription(), "'abc' is not found");
  }
  EXPECT_EQ(StoreListing(), std::set<std::string>{"other.jpg"});
}

// The raw copy is still there after the failure, which shows that the photo's removal is tried
// first and its error stops the rest.
TEST_F(ImagesEndpoints, DeleteOfAFolderNamedLikeAPhotoFailsWithTheFileError) {
  fs::create_directories(STORE + "/abc.jpg");
  WriteFile(STORE + "/raw_abc.jpg", "raw");
  EXPECT_THROW(Delete("abc"), rtl::EWriteError);
  EXPECT_EQ(StoreListing(), (std::set<std::string>{"abc.jpg", "raw_abc.jpg"}));
}

// Downloads that run while the photo is replaced and removed over and over each read one whole
// photo, the old or the new, or find none; never a part of one.
TEST_F(ImagesEndpoints, ADownloadDuringRemovalsReadsAWholePhotoOrFindsNone) {
  // Two contents of different length, so a cut or mixed read equals neither.
  const std::string Photos[] = {rtl::testing::RandomBytes(100000, 1),
                                rtl::testing::RandomBytes(150000, 2)};
  std::atomic<bool> Done{false};
  // The readers only count; the totals are judged on the test's own thread once they have ended.
  std::atomic<int> Whole{0}, Missing{0}, Broken{0};
  std::vector<std::thread> Readers;
  for (int N = 0; N < 3; ++N)
    Readers.emplace_back([&] {
      TImagesResource1 Reader{nullptr};
      // The cap ends a reader even if `Done` is slow to come.
      for (int Round = 0; Round < 100000 && !Done; ++Round) {
        Host::TEndpointContext ReadContext;
        Host::TEndpointRequest Read;
        Host::TEndpointResponse Answer;
        Read.GetParams().SetValue("item", "abc");
        try {
          Reader.GetItemPhoto(ReadContext, Read, Answer);
        } catch (const Host::EHostError& E) {
          // Not finding the photo is a valid outcome between a removal and the next upload; any
          // other status counts as broken.
          ++(E.GetStatus() == 404 ? Missing : Broken);
          continue;
        }
        rtl::TStream& Stream = *Answer.GetBody().GetStreamPtr();
        // Size and bytes come from the file already open, which must keep its content while the
        // name is replaced or removed.
        std::string Content(static_cast<std::size_t>(Stream.GetSize()), '\0');
        Stream.ReadBuffer(Content.data(), Stream.GetSize());
        ++(Content == Photos[0] || Content == Photos[1] ? Whole : Broken);
      }
    });
  for (int Round = 0; Round < 60; ++Round) {
    Host::TEndpointRequest Upload;
    Host::TEndpointResponse Ignored;
    SetUpForm(Upload, Photos[Round % 2]);
    Upload.GetParams().SetValue("item", "abc");
    Resource.PostItemPhoto(Context, Upload, Ignored);
    // Removes after rounds 2, 5, 8 and so on up to 59: 20 removals in 60 uploads. Round 2 stores
    // and removes the first photo, then round 3 stores the second anew.
    if (Round % 3 == 2) {
      Host::TEndpointResponse Removed;
      Resource.DeleteItemPhoto(Context, Upload, Removed);
      EXPECT_EQ(Removed.GetStatusCode(), 204);
    }
  }
  // Must come before the joins, or the readers would run on to their cap.
  Done = true;
  for (std::thread& T : Readers) T.join();
  EXPECT_EQ(Broken, 0);
  // Both outcomes must have occurred, since zero broken reads would prove nothing had the readers
  // met only one of them.
  EXPECT_GT(Whole, 0);
  EXPECT_GT(Missing, 0);
}

}  // namespace
