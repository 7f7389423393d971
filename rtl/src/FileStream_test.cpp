#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "rtl/Classes.h"
#include "rtl/TestFiles.h"

namespace rtl {
namespace {

using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;

std::string ReadAll(TStream& AStream) {
  std::string Result(static_cast<std::size_t>(AStream.GetSize() - AStream.GetPosition()), '\0');
  AStream.ReadBuffer(Result.data(), static_cast<std::int64_t>(Result.size()));
  return Result;
}

class FileStreamTest : public ::testing::Test {
 protected:
  TTempDir FDir;
  std::string FPath = FDir.File("file.bin");
};

TEST_F(FileStreamTest, CreateTruncatesAndReadsBack) {
  WriteFile(FPath, "previous content");
  {
    TFileStream Stream(FPath, fmCreate);
    EXPECT_EQ(Stream.GetSize(), 0);
    Stream.WriteBuffer("abcdef", 6);
    Stream.SetPosition(2);
    EXPECT_EQ(ReadAll(Stream), "cdef");
    EXPECT_EQ(Stream.FileName(), FPath);
  }
  EXPECT_EQ(ReadFile(FPath), "abcdef");
}

TEST_F(FileStreamTest, OpenModes) {
  WriteFile(FPath, "abcdef");
  {
    TFileStream Stream(FPath, fmOpenRead);
    EXPECT_EQ(Stream.GetSize(), 6);
    EXPECT_EQ(ReadAll(Stream), "abcdef");
    char Byte;
    EXPECT_EQ(Stream.Read(&Byte, 1), 0);
    EXPECT_THROW(Stream.WriteBuffer("x", 1), EWriteError);
    EXPECT_TRUE(::fcntl(Stream.Handle(), F_GETFD) & FD_CLOEXEC);
  }
  {
    TFileStream Stream(FPath, fmOpenWrite);
    Stream.WriteBuffer("XY", 2);
    char Byte;
    EXPECT_THROW(Stream.Read(&Byte, 1), EReadError);
  }
  EXPECT_EQ(ReadFile(FPath), "XYcdef");
  {
    TFileStream Stream(FPath, fmOpenReadWrite);
    Stream.Seek(-2, TSeekOrigin::soEnd);
    Stream.WriteBuffer("!", 1);
    Stream.SetPosition(0);
    EXPECT_EQ(ReadAll(Stream), "XYcd!f");
    Stream.SetSize(3);
    EXPECT_EQ(Stream.GetSize(), 3);
  }
  EXPECT_EQ(ReadFile(FPath), "XYc");
}

TEST_F(FileStreamTest, PositionFollowsReadsWritesAndSeeks) {
  WriteFile(FPath, "0123456789");
  TFileStream Stream(FPath, fmOpenReadWrite);
  char Buffer[16];
  const struct {
    const char* Step;
    std::function<void()> Run;
    std::int64_t Position;
  } STEPS[] = {
      {"opened", [] {}, 0},
      {"read 4", [&] { Stream.ReadBuffer(Buffer, 4); }, 4},
      {"write 2", [&] { Stream.WriteBuffer("ab", 2); }, 6},
      {"seek +1", [&] { Stream.Seek(1, TSeekOrigin::soCurrent); }, 7},
      {"read past the end", [&] { EXPECT_EQ(Stream.Read(Buffer, 16), 3); }, 10},
      {"read at the end", [&] { EXPECT_EQ(Stream.Read(Buffer, 16), 0); }, 10},
      {"seek -3 from the end", [&] { Stream.Seek(-3, TSeekOrigin::soEnd); }, 7},
      {"set 2", [&] { Stream.SetPosition(2); }, 2},
      {"write past the end",
       [&] {
         Stream.Seek(12, TSeekOrigin::soBeginning);
         Stream.WriteBuffer("z", 1);
       },
       13},
  };
  for (const auto& S : STEPS) {
    S.Run();
    EXPECT_EQ(Stream.GetPosition(), S.Position) << S.Step;
    EXPECT_EQ(::lseek(Stream.Handle(), 0, SEEK_CUR), S.Position) << S.Step;
  }
  EXPECT_EQ(ReadFile(FPath), std::string("0123ab6789\0\0z", 13));
}

TEST_F(FileStreamTest, OpenRegularFileBeneathOpensNothingButARegularFileInTheDirectory) {
  namespace fs = std::filesystem;
  TTempDir Outside;
  WriteFile(Outside.File("secret"), "outside");
  WriteFile(FPath, "abcdef");
  fs::create_directory(FDir.File("folder"));
  fs::create_hard_link(FPath, FDir.File("folder/inner.bin"));
  const std::string Here = fs::path(FDir.Path()).filename();
  const std::string There = fs::path(Outside.Path()).filename();
  const struct {
    const char* Name;
    std::string Target;
  } LINKS[] = {
      {"link", FPath},
      {"relative", "file.bin"},
      {"chain", "relative"},
      {"through-folder", "folder/../file.bin"},
      {"back-in", "../" + Here + "/file.bin"},
      {"dangling", FDir.File("gone")},
      {"out", Outside.File("secret")},
      {"out-relative", "../" + There + "/secret"},
      {"out-chain", "out"},
      {"out-folder", Outside.Path()},
      {"root", "/"},
  };
  for (const auto& L : LINKS) fs::create_symlink(L.Target, FDir.File(L.Name));
  ASSERT_EQ(::mkfifo(FDir.File("fifo").c_str(), 0600), 0);
  // A socket's name refuses every open (ENXIO), as no file would.
  const int Socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(Socket, 0);
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  const std::string SocketPath = FDir.File("socket");
  ASSERT_LT(SocketPath.size(), sizeof Address.sun_path);
  SocketPath.copy(Address.sun_path, SocketPath.size());
  ASSERT_EQ(::bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  struct stat Info {};
  ASSERT_EQ(::stat(FPath.c_str(), &Info), 0);

  const struct {
    const char* Name;
    bool Opens;
  } CASES[] = {
      {"file.bin", true},
      {"link", true},
      {"relative", true},
      {"chain", true},
      {"through-folder", true},
      {"back-in", true},
      {"folder/inner.bin", true},
      {"missing", false},
      {"folder", false},
      {"dangling", false},
      {"fifo", false},
      {"socket", false},
      {"file.bin/below", false},
      {"missing/below", false},
      {"out", false},
      {"out-relative", false},
      {"out-chain", false},
      {"out-folder/secret", false},
      {"root/etc/passwd", false},
      {"../file.bin", false},
      {"/etc/passwd", false},
  };
  // The directory kept open answers every name as the one looked up each time does.
  TKeptDirectory Kept(FDir.Path());
  const struct {
    const char* Way;
    std::function<std::unique_ptr<TFileStream>(const std::string&)> Open;
  } WAYS[] = {
      {"by path",
       [&](const std::string& AName) {
         return TFileStream::OpenRegularFileBeneath(FDir.Path(), AName);
       }},
      {"kept", [&](const std::string& AName) { return Kept.OpenRegularFile(AName); }},
  };
  for (const auto& W : WAYS)
    for (const auto& C : CASES) {
      std::unique_ptr<TFileStream> Stream = W.Open(C.Name);
      ASSERT_EQ(Stream != nullptr, C.Opens) << W.Way << ": " << C.Name;
      if (!Stream) continue;
      EXPECT_EQ(Stream->FileName(), FDir.File(C.Name));
      EXPECT_TRUE(::fcntl(Stream->Handle(), F_GETFD) & FD_CLOEXEC) << C.Name;
      ASSERT_TRUE(Stream->OpenedStatus()) << C.Name;
      EXPECT_EQ(Stream->OpenedStatus()->Size, 6) << C.Name;
      EXPECT_EQ(Stream->OpenedStatus()->ModifiedSeconds, Info.st_mtim.tv_sec) << C.Name;
      EXPECT_EQ(Stream->OpenedStatus()->ModifiedNanoseconds, Info.st_mtim.tv_nsec) << C.Name;
      EXPECT_EQ(ReadAll(*Stream), "abcdef") << W.Way << ": " << C.Name;
    }
  ::close(Socket);
  EXPECT_FALSE(TFileStream::OpenRegularFileBeneath(FDir.File("missing"), "file.bin"));
  EXPECT_FALSE(TFileStream::OpenRegularFileBeneath(FPath, "file.bin"));
  EXPECT_FALSE(TFileStream(FPath, fmOpenRead).OpenedStatus());
}

// What a kept directory opens as files and the directory itself change: `AName`'s content, or
// "none".
std::string KeptContent(TKeptDirectory& ADirectory, const std::string& AName) {
  std::unique_ptr<TFileStream> Stream = ADirectory.OpenRegularFile(AName);
  return Stream ? ReadAll(*Stream) : "none";
}

TEST_F(FileStreamTest, KeptDirectoryIsOpenedOnceItExists) {
  TKeptDirectory Kept(FDir.File("store"));
  EXPECT_EQ(KeptContent(Kept, "photo.jpg"), "none");
  std::filesystem::create_directory(FDir.File("store"));
  WriteFile(FDir.File("store/photo.jpg"), "photo");
  EXPECT_EQ(KeptContent(Kept, "photo.jpg"), "photo");
  EXPECT_FALSE(TKeptDirectory(FPath).OpenRegularFile("photo.jpg")) << "a file is no directory";
}

TEST_F(FileStreamTest, KeptDirectoryOpensAFileReplacedInItAnew) {
  TKeptDirectory Kept(FDir.Path());
  WriteFile(FDir.File("photo.jpg"), "old");
  EXPECT_EQ(KeptContent(Kept, "photo.jpg"), "old");
  // Saved beside and renamed over, as a save does, and overwritten in place, as a copy does.
  WriteFile(FDir.File("photo.tmp"), "new");
  std::filesystem::rename(FDir.File("photo.tmp"), FDir.File("photo.jpg"));
  EXPECT_EQ(KeptContent(Kept, "photo.jpg"), "new");
  WriteFile(FDir.File("photo.jpg"), "newer");
  EXPECT_EQ(KeptContent(Kept, "photo.jpg"), "newer");
  std::filesystem::remove(FDir.File("photo.jpg"));
  EXPECT_EQ(KeptContent(Kept, "photo.jpg"), "none");
}

// The directory itself is kept until a name is missing from it or it is revalidated: a store
// moved away keeps being served the photos it holds, a name it lacks is looked up where the
// path leads now, and after `Revalidate` (a save) only the path's directory counts.
TEST_F(FileStreamTest, KeptDirectoryFollowsItsPathOnAMissingNameAndOnRevalidate) {
  namespace fs = std::filesystem;
  const std::string Store = FDir.File("store");
  fs::create_directory(Store);
  WriteFile(Store + "/both.jpg", "first");
  TKeptDirectory Kept(Store);
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "first");

  fs::rename(Store, FDir.File("moved"));
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "first");
  EXPECT_EQ(KeptContent(Kept, "missing.jpg"), "none");
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "none") << "the path names no directory now";

  fs::create_directory(Store);
  WriteFile(Store + "/both.jpg", "second");
  WriteFile(Store + "/new.jpg", "new");
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "second");
  fs::rename(Store, FDir.File("moved-again"));
  fs::rename(FDir.File("moved"), Store);
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "second") << "kept until a name is missing";
  Kept.Revalidate();
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "first");
  EXPECT_EQ(KeptContent(Kept, "new.jpg"), "none");
  fs::rename(Store, FDir.File("moved"));
  fs::rename(FDir.File("moved-again"), Store);
  EXPECT_EQ(KeptContent(Kept, "new.jpg"), "new") << "a missing name looks at the path again";
  EXPECT_EQ(KeptContent(Kept, "both.jpg"), "second");
}

// Whether two streams share one open file description, as a file kept open and handed out twice
// does: moving the offset of one moves the other's.
bool ShareAnOffset(const TFileStream& AOne, const TFileStream& AOther) {
  ::lseek(AOne.Handle(), 0, SEEK_SET);
  ::lseek(AOther.Handle(), 3, SEEK_SET);
  return ::lseek(AOne.Handle(), 0, SEEK_CUR) == 3;
}

// A file kept open is handed out until the directory tells of a change, and every way of
// changing a photo by hand or by a save is one: the next open after it finds the file as it is.
TEST_F(FileStreamTest, KeptFileToSendIsHandedOutOnlyUntilAChange) {
  namespace fs = std::filesystem;
  const std::string Photo = FDir.File("photo.jpg");
  const struct {
    const char* Change;
    std::function<void()> Make;
    std::string After;  // the content then, or "none"
  } CASES[] = {
      {"saved beside and renamed over",
       [&] {
         WriteFile(FDir.File("photo.tmp"), "renamed over");
         fs::rename(FDir.File("photo.tmp"), Photo);
       },
       "renamed over"},
      {"written in place at the same size", [&] { WriteFile(Photo, "0123456789"); }, "0123456789"},
      {"cut short", [&] { fs::resize_file(Photo, 4); }, "firs"},
      {"removed", [&] { fs::remove(Photo); }, "none"},
      {"another file's time changed",
       [&] { fs::last_write_time(FDir.File("other.jpg"), fs::file_time_type::clock::now()); },
       "first file"},
      {"the same content with a new time",
       [&] { fs::last_write_time(Photo, fs::last_write_time(Photo) - std::chrono::hours(1)); },
       "first file"},
  };
  WriteFile(FDir.File("other.jpg"), "other");
  for (const auto& C : CASES) {
    TKeptDirectory Kept(FDir.Path());
    WriteFile(Photo, "first file");
    std::unique_ptr<TFileStream> First = Kept.OpenRegularFileToSend("photo.jpg");
    std::unique_ptr<TFileStream> Again = Kept.OpenRegularFileToSend("photo.jpg");
    ASSERT_TRUE(First && Again) << C.Change;
    // Each reads at its own position all the same.
    EXPECT_EQ(ReadAll(*First).substr(0, 5), "first") << C.Change;
    EXPECT_EQ(ReadAll(*Again), "first file") << C.Change;
    First->SetPosition(6);
    EXPECT_EQ(ReadAll(*First), "file") << C.Change;
    EXPECT_TRUE(ShareAnOffset(*First, *Again)) << C.Change << ": the file was kept open";
    C.Make();
    std::unique_ptr<TFileStream> After = Kept.OpenRegularFileToSend("photo.jpg");
    ASSERT_EQ(After != nullptr, C.After != "none") << C.Change;
    if (!After) continue;
    EXPECT_FALSE(ShareAnOffset(*First, *After)) << C.Change;
    struct stat Now {};
    ASSERT_EQ(::stat(Photo.c_str(), &Now), 0);
    EXPECT_EQ(After->OpenedStatus()->Size, Now.st_size) << C.Change;
    EXPECT_EQ(After->OpenedStatus()->ModifiedNanoseconds, Now.st_mtim.tv_nsec) << C.Change;
    EXPECT_EQ(After->OpenedStatus()->ModifiedSeconds, Now.st_mtim.tv_sec) << C.Change;
    ::lseek(After->Handle(), 0, SEEK_SET);
    EXPECT_EQ(ReadAll(*After), C.After) << C.Change;
  }
}

// The streams handed out share one descriptor: a change forgets it, but it stays open, at the
// file as it was, for every stream still reading it, even past the directory object, and is
// closed with the last of them.
TEST_F(FileStreamTest, KeptFileToSendStaysOpenUntilItsLastStreamGoes) {
  const std::string Photo = FDir.File("photo.jpg");
  WriteFile(Photo, "first file");
  auto Kept = std::make_unique<TKeptDirectory>(FDir.Path());
  std::unique_ptr<TFileStream> First = Kept->OpenRegularFileToSend("photo.jpg");
  std::unique_ptr<TFileStream> Again = Kept->OpenRegularFileToSend("photo.jpg");
  ASSERT_TRUE(First && Again);
  const int Handle = First->Handle();
  EXPECT_EQ(Again->Handle(), Handle);
  WriteFile(FDir.File("photo.tmp"), "second");
  std::filesystem::rename(FDir.File("photo.tmp"), Photo);
  std::unique_ptr<TFileStream> After = Kept->OpenRegularFileToSend("photo.jpg");
  ASSERT_TRUE(After);
  EXPECT_EQ(ReadAll(*After), "second");
  Kept.reset();
  EXPECT_EQ(ReadAll(*First), "first file");
  First.reset();
  EXPECT_EQ(ReadAll(*Again), "first file");
  Again.reset();
  EXPECT_EQ(::fcntl(Handle, F_GETFD), -1) << "closed with its last stream";
  EXPECT_EQ(errno, EBADF);
}

// How long a file kept open is handed out, by the kind of file system: on a local one the
// directory's changes decide, not its age; on a network one, which tells of nobody's changes, at
// most the second after its open began; on an overlay, never.
TEST(KeptFileRule, HandsOutByFileSystemKindAndAge) {
  using namespace std::chrono_literals;
  using Kind = TFileSystemKind;
  const struct {
    const char* Case;
    Kind FileSystem;
    std::chrono::steady_clock::duration Age;
    bool HandedOut;
  } CASES[] = {
      {"local, just opened", Kind::Local, 0s, true},
      {"local, an hour old", Kind::Local, 1h, true},
      {"network, just opened", Kind::Other, 0s, true},
      {"network, just short of the bound", Kind::Other, TKeptDirectory::NETWORK_KEPT_FOR - 1ns,
       true},
      {"network, at the bound", Kind::Other, TKeptDirectory::NETWORK_KEPT_FOR, false},
      {"network, an hour old", Kind::Other, 1h, false},
      {"overlay, just opened", Kind::Overlay, 0s, false},
  };
  for (const auto& C : CASES)
    EXPECT_EQ(TKeptDirectory::MayHandOut(C.FileSystem, C.Age), C.HandedOut) << C.Case;
}

// A file the process itself saved or removed, once forgotten, is opened anew even before the
// directory's own watch has told of the change.
TEST_F(FileStreamTest, KeptFileToSendIsOpenedAnewOnceForgotten) {
  const std::string Photo = FDir.File("photo.jpg");
  WriteFile(Photo, "first file");
  WriteFile(FDir.File("other.jpg"), "other");
  TKeptDirectory Kept(FDir.Path());
  std::unique_ptr<TFileStream> First = Kept.OpenRegularFileToSend("photo.jpg");
  std::unique_ptr<TFileStream> Other = Kept.OpenRegularFileToSend("other.jpg");
  ASSERT_TRUE(First && Other);
  Kept.Forget("photo.jpg");
  std::unique_ptr<TFileStream> Again = Kept.OpenRegularFileToSend("photo.jpg");
  std::unique_ptr<TFileStream> OtherAgain = Kept.OpenRegularFileToSend("other.jpg");
  ASSERT_TRUE(Again && OtherAgain);
  EXPECT_FALSE(ShareAnOffset(*First, *Again)) << "the forgotten file is opened anew";
  EXPECT_TRUE(ShareAnOffset(*Other, *OtherAgain)) << "the others stay kept";
  EXPECT_TRUE(ShareAnOffset(*Again, *Kept.OpenRegularFileToSend("photo.jpg"))) << "kept again";
}

// A change made through another name than the directory's entry would not be told of: files
// reached through a link or a sub-directory, or with a second link, are opened anew each time.
TEST_F(FileStreamTest, KeptFileToSendIsOnlyAFileOfOneLinkStraightInTheDirectory) {
  namespace fs = std::filesystem;
  TTempDir Elsewhere;
  fs::create_directory(FDir.File("folder"));
  WriteFile(FDir.File("folder/inner.jpg"), "inner");
  WriteFile(FDir.File("linked.jpg"), "linked");
  fs::create_hard_link(FDir.File("linked.jpg"), Elsewhere.File("second-link.jpg"));
  fs::create_symlink("folder/inner.jpg", FDir.File("symbolic.jpg"));
  TKeptDirectory Kept(FDir.Path());
  for (const char* Name : {"folder/inner.jpg", "linked.jpg", "symbolic.jpg"}) {
    std::unique_ptr<TFileStream> First = Kept.OpenRegularFileToSend(Name);
    std::unique_ptr<TFileStream> Again = Kept.OpenRegularFileToSend(Name);
    ASSERT_TRUE(First && Again) << Name;
    EXPECT_FALSE(ShareAnOffset(*First, *Again)) << Name;
  }
}

TEST_F(FileStreamTest, MissingFileIsOpenErrorNamingTheFile) {
  try {
    TFileStream Stream(FPath, fmOpenRead);
    FAIL() << "no error";
  } catch (const EFOpenError& E) {
    EXPECT_EQ(E.Message(), "Cannot open file \"" + FPath + "\": No such file or directory");
  }
}

TEST_F(FileStreamTest, CreateInMissingDirectoryIsCreateError) {
  const std::string Path = FDir.File("missing/file.bin");
  try {
    TFileStream Stream(Path, fmCreate);
    FAIL() << "no error";
  } catch (const EFCreateError& E) {
    EXPECT_NE(E.Message().find(Path), std::string::npos) << E.Message();
  }
}

TEST_F(FileStreamTest, CopyFromCopiesTheRestOrACount) {
  TStringStream Source("0123456789");
  Source.SetPosition(3);
  TFileStream Target(FPath, fmCreate);
  EXPECT_EQ(Target.CopyFrom(Source, 0), 7);
  Source.SetPosition(0);
  EXPECT_EQ(Target.CopyFrom(Source, 2), 2);
  Target.SetPosition(0);
  EXPECT_EQ(ReadAll(Target), "345678901");
  EXPECT_THROW(Target.CopyFrom(Source, 100), EReadError);
}

}  // namespace
}  // namespace rtl
