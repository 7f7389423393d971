// ESTALE from the file system, as a shared file system gives it when another client replaced
// the file a name led to: this binary puts its own `open`, `stat` and `syscall` (for openat2)
// in front of the C library's, failing the next calls on one path, and checks that the runtime
// looks the name up once more, and only once. Built without sanitizers, whose runtimes hold
// these names too.
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <string>

#include "rtl/Classes.h"
#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"
#include "rtl/TestFiles.h"

namespace {

std::mutex StaleLock;
std::string StalePath;
int StaleCalls = 0;  // calls on StalePath still to fail
int SeenCalls = 0;   // calls on StalePath made

// Whether this call on `APath` is one to fail with ESTALE.
bool TakeStale(const char* APath) {
  std::lock_guard Guard(StaleLock);
  if (StalePath.empty() || StalePath != APath) return false;
  ++SeenCalls;
  if (StaleCalls == 0) return false;
  --StaleCalls;
  return true;
}

void FailNext(const std::string& APath, int ACount) {
  std::lock_guard Guard(StaleLock);
  StalePath = APath;
  StaleCalls = ACount;
  SeenCalls = 0;
}

int Seen() {
  std::lock_guard Guard(StaleLock);
  return SeenCalls;
}

template <typename TFunction>
TFunction* Next(const char* AName) {
  return reinterpret_cast<TFunction*>(::dlsym(RTLD_NEXT, AName));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* APath, int AFlags, ...) {
  static auto* Real = Next<int(const char*, int, ...)>("open");
  int Mode = 0;
  if ((AFlags & O_CREAT) != 0 || (AFlags & O_TMPFILE) == O_TMPFILE) {
    va_list Args;
    va_start(Args, AFlags);
    Mode = va_arg(Args, int);
    va_end(Args);
  }
  if (TakeStale(APath)) {
    errno = ESTALE;
    return -1;
  }
  return Real(APath, AFlags, Mode);
}

extern "C" __attribute__((visibility("default"))) int stat(const char* APath,
                                                           struct stat* AStatus) noexcept {
  static auto* Real = Next<int(const char*, struct stat*)>("stat");
  if (TakeStale(APath)) {
    errno = ESTALE;
    return -1;
  }
  return Real(APath, AStatus);
}

// Only the name openat2(2) resolves is looked at; every other call goes through unchanged.
extern "C" __attribute__((visibility("default"))) long syscall(long ANumber, ...) {
  static auto* Real = Next<long(long, ...)>("syscall");
  long Arguments[6];
  va_list Args;
  va_start(Args, ANumber);
  for (long& Argument : Arguments) Argument = va_arg(Args, long);
  va_end(Args);
  if (ANumber == SYS_openat2 && TakeStale(reinterpret_cast<const char*>(Arguments[1]))) {
    errno = ESTALE;
    return -1;
  }
  return Real(ANumber, Arguments[0], Arguments[1], Arguments[2], Arguments[3], Arguments[4],
              Arguments[5]);
}

namespace {

TEST(StaleHandle, OpenForReadingLooksTheNameUpOnceMore) {
  rtl::testing::TTempDir Dir;
  const std::string Path = Dir.File("photo.jpg");
  rtl::testing::WriteFile(Path, "the new photo");

  FailNext(Path, 1);
  rtl::TFileStream Stream(Path, rtl::fmOpenRead);
  std::string Content(13, '\0');
  EXPECT_EQ(Stream.Read(Content.data(), 13), 13);
  EXPECT_EQ(Content, "the new photo");
  EXPECT_EQ(Seen(), 2);

  FailNext(Path, 2);
  EXPECT_THROW(rtl::TFileStream(Path, rtl::fmOpenRead), rtl::EFOpenError);
  EXPECT_EQ(Seen(), 2) << "a second stale answer is final";

  FailNext(Path, 1);
  EXPECT_THROW(rtl::TFileStream(Path, rtl::fmCreate), rtl::EFCreateError);
  EXPECT_EQ(Seen(), 1) << "a create is not made twice";
  FailNext("", 0);
}

TEST(StaleHandle, OpenRegularFileBeneathLooksTheNamesUpOnceMore) {
  rtl::testing::TTempDir Dir;
  rtl::testing::WriteFile(Dir.File("photo.jpg"), "x");

  FailNext("photo.jpg", 1);
  EXPECT_TRUE(rtl::TFileStream::OpenRegularFileBeneath(Dir.Path(), "photo.jpg"));
  EXPECT_EQ(Seen(), 2);
  // A second stale answer is final, and the file is still there: the open failed.
  FailNext("photo.jpg", 2);
  EXPECT_THROW(rtl::TFileStream::OpenRegularFileBeneath(Dir.Path(), "photo.jpg"), rtl::EFOpenError);
  EXPECT_EQ(Seen(), 2);
  // The directory's open is made once more too.
  FailNext(Dir.Path(), 1);
  EXPECT_TRUE(rtl::TFileStream::OpenRegularFileBeneath(Dir.Path(), "photo.jpg"));
  EXPECT_EQ(Seen(), 2);
  FailNext("", 0);
}

TEST(StaleHandle, KeptDirectoryOpensItselfAgainAndLooksTheNameUpOnceMore) {
  rtl::testing::TTempDir Dir;
  rtl::testing::WriteFile(Dir.File("photo.jpg"), "x");
  rtl::TKeptDirectory Kept(Dir.Path());
  ASSERT_TRUE(Kept.OpenRegularFile("photo.jpg"));

  FailNext("photo.jpg", 1);
  EXPECT_TRUE(Kept.OpenRegularFile("photo.jpg"));
  EXPECT_EQ(Seen(), 2);
  FailNext("photo.jpg", 2);
  EXPECT_THROW(Kept.OpenRegularFile("photo.jpg"), rtl::EFOpenError);
  EXPECT_EQ(Seen(), 2) << "a second stale answer is final";
  // The directory's own open is made once more too, when the path is looked at again.
  FailNext(Dir.Path(), 1);
  Kept.Revalidate();
  EXPECT_EQ(Seen(), 2);
  EXPECT_TRUE(Kept.OpenRegularFile("photo.jpg"));
  FailNext("", 0);
}

TEST(StaleHandle, ExistsLooksTheNameUpOnceMore) {
  rtl::testing::TTempDir Dir;
  const std::string Path = Dir.File("photo.jpg");
  rtl::testing::WriteFile(Path, "x");

  FailNext(Path, 1);
  EXPECT_TRUE(rtl::TFile::Exists(Path, true));
  EXPECT_EQ(Seen(), 2);
  FailNext(Path, 2);
  EXPECT_FALSE(rtl::TFile::Exists(Path, true));
  EXPECT_EQ(Seen(), 2);
  FailNext("", 0);
}

}  // namespace
