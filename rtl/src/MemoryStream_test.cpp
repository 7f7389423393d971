#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/TestFiles.h"

namespace rtl {
namespace {

using testing::Names;
using testing::ReadFile;
using testing::TTempDir;
using testing::WriteFile;

std::string Content(TMemoryStream& AStream) {
  return std::string(static_cast<const char*>(AStream.Memory()),
                     static_cast<std::size_t>(AStream.GetSize()));
}

TEST(MemoryStream, WriteSeekRead) {
  TMemoryStream Stream;
  Stream.WriteBuffer("hello world", 11);
  EXPECT_EQ(Stream.GetSize(), 11);
  EXPECT_EQ(Stream.GetPosition(), 11);

  EXPECT_EQ(Stream.Seek(-5, TSeekOrigin::soEnd), 6);
  char Buffer[16] = {};
  EXPECT_EQ(Stream.Read(Buffer, sizeof Buffer), 5);
  EXPECT_EQ(std::string(Buffer, 5), "world");
  EXPECT_EQ(Stream.Read(Buffer, sizeof Buffer), 0);

  Stream.SetPosition(0);
  Stream.WriteBuffer("J", 1);
  EXPECT_EQ(Stream.Seek(-1, TSeekOrigin::soCurrent), 0);
  Stream.ReadBuffer(Buffer, 5);
  EXPECT_EQ(std::string(Buffer, 5), "Jello");
  EXPECT_THROW(Stream.ReadBuffer(Buffer, 7), EReadError);
  EXPECT_THROW(Stream.Seek(-1, TSeekOrigin::soBeginning), EStreamError);
}

TEST(MemoryStream, PositionBeyondTheEnd) {
  TMemoryStream Stream;
  Stream.WriteBuffer("ab", 2);
  EXPECT_EQ(Stream.Seek(10, TSeekOrigin::soBeginning), 10);
  char Byte;
  EXPECT_EQ(Stream.Read(&Byte, 1), 0);
  EXPECT_EQ(Stream.GetSize(), 2);
  Stream.WriteBuffer("z", 1);
  EXPECT_EQ(Stream.GetSize(), 11);
  EXPECT_EQ(Content(Stream).substr(0, 2), "ab");
  EXPECT_EQ(Content(Stream).back(), 'z');
}

TEST(MemoryStream, SetSizeIsExactAndKeepsPositionInside) {
  TMemoryStream Stream;
  Stream.SetSize(1000);
  EXPECT_EQ(Stream.GetSize(), 1000);
  EXPECT_EQ(Stream.GetCapacity(), 1000);
  EXPECT_EQ(Stream.GetPosition(), 0);
  std::memset(Stream.Memory(), 'x', 1000);
  Stream.SetPosition(900);
  Stream.SetSize(10);
  EXPECT_EQ(Stream.GetPosition(), 10);
  EXPECT_EQ(Content(Stream), std::string(10, 'x'));
  EXPECT_THROW(Stream.SetSize(-1), EStreamError);
  Stream.Clear();
  EXPECT_EQ(Stream.GetSize(), 0);
  EXPECT_EQ(Stream.Memory(), nullptr);
}

TEST(MemoryStream, ByteWisePatternSurvivesGrowth) {
  TMemoryStream Stream;
  int CapacityChanges = 0;
  for (int I = 0; I < 1000000; ++I) {
    const std::int64_t Before = Stream.GetCapacity();
    const char Byte = static_cast<char>(I % 251);
    Stream.WriteBuffer(&Byte, 1);
    CapacityChanges += Stream.GetCapacity() != Before;
  }
  // Growth is geometric: a million appends reallocate a few dozen times, not thousands.
  EXPECT_LT(CapacityChanges, 60);
  ASSERT_EQ(Stream.GetSize(), 1000000);
  const auto* Bytes = static_cast<const unsigned char*>(Stream.Memory());
  for (int I = 0; I < 1000000; I += 9973) ASSERT_EQ(Bytes[I], I % 251);
}

// Blocks of a few MiB and up are mapped from the kernel rather than taken from the heap; the
// content must survive every move between the two kinds and between mapped sizes.
TEST(MemoryStream, ContentSurvivesResizesAcrossTheMappedBlockSize) {
  constexpr std::int64_t MiB = 1 << 20;
  auto Pattern = [](std::int64_t I) {
    return static_cast<unsigned char>((I * 7 + I / 4096) % 253);
  };
  auto Check = [&](TMemoryStream& AStream, std::int64_t ASize) {
    ASSERT_EQ(AStream.GetSize(), ASize);
    const auto* Bytes = static_cast<const unsigned char*>(AStream.Memory());
    for (std::int64_t I = 0; I < ASize; I += 4093) ASSERT_EQ(Bytes[I], Pattern(I)) << I;
    if (ASize > 0) {
      ASSERT_EQ(Bytes[ASize - 1], Pattern(ASize - 1));
    }
  };
  TMemoryStream Stream;
  std::vector<unsigned char> Chunk(MiB / 2);
  for (std::int64_t Written = 0; Written < 5 * MiB; Written += MiB / 2) {
    for (std::size_t I = 0; I < Chunk.size(); ++I) Chunk[I] = Pattern(Written + I);
    Stream.WriteBuffer(Chunk.data(), static_cast<std::int64_t>(Chunk.size()));
  }
  Check(Stream, 5 * MiB);
  for (const std::int64_t Size : {9 * MiB + 3, 3 * MiB - 1, MiB, 4 * MiB, 2 * MiB, MiB / 10}) {
    const std::int64_t Before = Stream.GetSize();
    Stream.SetSize(Size);
    EXPECT_EQ(Stream.GetCapacity(), Size);
    // Bytes past what was there before are unspecified: write them.
    auto* Bytes = static_cast<unsigned char*>(Stream.Memory());
    for (std::int64_t I = Before; I < Size; ++I) Bytes[I] = Pattern(I);
    Check(Stream, Size);
  }
  Stream.Clear();
  EXPECT_EQ(Stream.Memory(), nullptr);
  Stream.SetSize(3 * MiB);
  std::memset(Stream.Memory(), 1, 3 * MiB);
}

// Resident pages of the first `ALength` bytes at `AMemory`.
std::size_t ResidentPages(const void* AMemory, std::size_t ALength) {
  const std::size_t Page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> Pages((ALength + Page - 1) / Page);
  EXPECT_EQ(mincore(const_cast<void*>(AMemory), ALength, Pages.data()), 0);
  std::size_t Count = 0;
  for (unsigned char P : Pages) Count += P & 1;
  return Count;
}

// A size set ahead of the data (an upload's announced length) must not take its memory, nor a
// huge page, before the bytes are written; a block so sized still grows by writes.
TEST(MemoryStream, SizeSetAheadTakesMemoryOnlyAsBytesAreWritten) {
  constexpr std::size_t SIZE = 64 << 20;
  TMemoryStream Stream;
  Stream.SetSize(SIZE);
  static_cast<char*>(Stream.Memory())[0] = 'x';
  EXPECT_LE(ResidentPages(Stream.Memory(), SIZE), 16u);

  // Filled through its memory: huge pages up to where the fill was announced, small ones beyond.
  Stream.PrepareWrite(8 << 20);
  std::memset(Stream.Memory(), 'y', 8 << 20);
  static_cast<char*>(Stream.Memory())[40 << 20] = 'z';
  EXPECT_LE(ResidentPages(Stream.Memory(), SIZE), (8u << 20) / 4096 + 16);

  Stream.SetPosition(SIZE);
  const std::string Tail(3 << 20, 't');
  Stream.WriteBuffer(Tail.data(), static_cast<std::int64_t>(Tail.size()));
  ASSERT_EQ(Stream.GetSize(), static_cast<std::int64_t>(SIZE + Tail.size()));
  EXPECT_EQ(static_cast<char*>(Stream.Memory())[0], 'y');
  EXPECT_EQ(static_cast<char*>(Stream.Memory())[40 << 20], 'z');
  EXPECT_EQ(Content(Stream).substr(SIZE), Tail);
}

// The huge pages that back the mapped part starting at `AMemory`, `ALength` bytes long: the
// AnonHugePages of the mappings it overlaps in /proc/self/smaps.
std::size_t HugePageBytes(const void* AMemory, std::size_t ALength) {
  const auto Start = reinterpret_cast<std::uintptr_t>(AMemory);
  std::ifstream Smaps("/proc/self/smaps");
  std::string Line;
  bool Inside = false;
  std::size_t Bytes = 0;
  while (std::getline(Smaps, Line)) {
    std::uintptr_t From = 0;
    std::uintptr_t To = 0;
    if (std::sscanf(Line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &From, &To) == 2) {
      Inside = From < Start + ALength && To > Start;
    } else if (Inside && Line.rfind("AnonHugePages:", 0) == 0) {
      Bytes += std::stoull(Line.substr(14)) * 1024;
    }
  }
  return Bytes;
}

// Whether a range advised for huge pages before its first byte is written gets one here: a
// kernel short of whole free pages falls back to small ones, which says nothing of the stream.
bool FaultsInHugePages() {
  constexpr std::size_t HUGE_PAGE = 2 << 20;
  void* Raw =
      ::mmap(nullptr, 2 * HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Raw == MAP_FAILED) return false;
  const auto Aligned = (reinterpret_cast<std::uintptr_t>(Raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  auto* Page = reinterpret_cast<char*>(Aligned);
  ::madvise(Page, HUGE_PAGE, MADV_HUGEPAGE);
  std::memset(Page, 'p', HUGE_PAGE);
  const bool Huge = HugePageBytes(Page, HUGE_PAGE) >= HUGE_PAGE;
  ::munmap(Raw, 2 * HUGE_PAGE);
  return Huge;
}

// A body read into a block sized ahead of it, one read's worth at a time: every huge page's
// range is advised before its first byte lands, so the written part is huge pages only, and
// the memory taken stays the written part rounded up to a huge page.
TEST(MemoryStream, FillAnnouncedAheadIsBackedByHugePagesAsItIsWritten) {
  std::ifstream Mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string Modes;
  std::getline(Mode, Modes);
  if (Modes.empty() || Modes.find("[never]") != std::string::npos)
    GTEST_SKIP() << "transparent huge pages are not available here (" << Modes << ")";
  constexpr std::size_t HUGE_PAGE = 2 << 20;
  if (!FaultsInHugePages())
    GTEST_SKIP() << "the kernel gives no huge page at fault time here (memory too fragmented?)";

  constexpr std::size_t SIZE = 16 << 20;
  constexpr std::size_t WRITTEN = 5 * (1 << 20) + 1;  // into the third huge page
  constexpr std::size_t READ = 64 << 10;
  TMemoryStream Stream;
  Stream.SetSize(SIZE);
  auto* Bytes = static_cast<char*>(Stream.Memory());
  for (std::size_t Offset = 0; Offset < WRITTEN; Offset += READ) {
    const std::size_t Count = std::min(READ, WRITTEN - Offset);
    Stream.PrepareWrite(static_cast<std::int64_t>(Offset + Count));
    std::memset(Bytes + Offset, 'b', Count);
  }
  EXPECT_EQ(HugePageBytes(Bytes, SIZE), 3 * HUGE_PAGE);
  EXPECT_LE(ResidentPages(Bytes, SIZE), 3 * HUGE_PAGE / 4096);
}

TEST(MemoryStream, SaveToStreamWritesWholeContentAndKeepsPosition) {
  TMemoryStream Source;
  Source.WriteBuffer("0123456789", 10);
  Source.SetPosition(4);
  TStringStream Target;
  Source.SaveToStream(Target);
  EXPECT_EQ(Target.DataString(), "0123456789");
  EXPECT_EQ(Source.GetPosition(), 4);
}

TEST(StringStream, DataStringIsWholeContent) {
  TStringStream Stream("abc");
  EXPECT_EQ(Stream.GetPosition(), 0);
  Stream.Seek(0, TSeekOrigin::soEnd);
  Stream.WriteBuffer("def", 3);
  Stream.SetPosition(1);
  EXPECT_EQ(Stream.DataString(), "abcdef");
  EXPECT_EQ(TStringStream().DataString(), "");
}

class SaveToFileTest : public ::testing::Test {
 protected:
  TTempDir FDir;
  std::string FTarget = FDir.File("photo.jpg");
};

TEST_F(SaveToFileTest, WritesWholeContentWhateverThePosition) {
  TStringStream Stream("the whole body");
  for (std::int64_t Position : {0, 5, 14, 20}) {
    Stream.SetPosition(Position);
    Stream.SaveToFile(FTarget);
    EXPECT_EQ(ReadFile(FTarget), "the whole body") << "position " << Position;
    EXPECT_EQ(Stream.GetPosition(), Position);
  }
  EXPECT_EQ(Names(FDir.Path()), std::set<std::string>{"photo.jpg"});
}

// Owner-only files come out 0600 under any umask, the others with 0666 less the umask.
TEST_F(SaveToFileTest, OwnerOnlyIsModeSixHundredWhateverTheUmask) {
  for (const mode_t Umask : {0000, 0022, 0077}) {
    const mode_t Before = ::umask(Umask);
    TStringStream("bytes").SaveToFile(FTarget, true);
    struct stat Owner {};
    ::stat(FTarget.c_str(), &Owner);
    TStringStream("bytes").SaveToFile(FTarget);
    struct stat Plain {};
    ::stat(FTarget.c_str(), &Plain);
    ::umask(Before);
    EXPECT_EQ(Owner.st_mode & 0777, 0600u) << "umask " << Umask;
    EXPECT_EQ(Plain.st_mode & 0777, 0666u & ~Umask) << "umask " << Umask;
  }
}

TEST_F(SaveToFileTest, EmptyStreamGivesEmptyFile) {
  WriteFile(FTarget, "old");
  TMemoryStream().SaveToFile(FTarget);
  EXPECT_TRUE(std::filesystem::exists(FTarget));
  EXPECT_EQ(ReadFile(FTarget), "");
}

TEST_F(SaveToFileTest, ReplacesWhileAnOpenReaderKeepsTheOldBytes) {
  WriteFile(FTarget, "old content, longer than the new");
  TFileStream Reader(FTarget, fmOpenRead);
  TStringStream("new").SaveToFile(FTarget);

  EXPECT_EQ(ReadFile(FTarget), "new");
  std::string Old(64, '\0');
  Old.resize(static_cast<std::size_t>(Reader.Read(Old.data(), 64)));
  EXPECT_EQ(Old, "old content, longer than the new");
  EXPECT_EQ(Names(FDir.Path()), std::set<std::string>{"photo.jpg"});
}

// Whatever holds the final name is replaced by a regular file with the new bytes; the save keeps
// the replaced file open across the rename without opening what a link leads to or waiting on a
// pipe.
struct TReplacedCase {
  const char* Name;
  std::function<void(const std::string& ATarget, const std::string& AOther)> Make;
};

class SaveToFileReplacesTest : public SaveToFileTest,
                               public ::testing::WithParamInterface<TReplacedCase> {};

TEST_P(SaveToFileReplacesTest, WhatHoldsTheFinalName) {
  const std::string Other = FDir.File("other");
  WriteFile(Other, "other");
  GetParam().Make(FTarget, Other);
  TStringStream("new").SaveToFile(FTarget);
  struct stat Saved {};
  ASSERT_EQ(::lstat(FTarget.c_str(), &Saved), 0);
  EXPECT_TRUE(S_ISREG(Saved.st_mode));
  EXPECT_EQ(ReadFile(FTarget), "new");
  EXPECT_EQ(ReadFile(Other), "other");
  EXPECT_EQ(Names(FDir.Path()), (std::set<std::string>{"other", "photo.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, SaveToFileReplacesTest,
    ::testing::Values(TReplacedCase{"Nothing", [](const std::string&, const std::string&) {}},
                      TReplacedCase{"File", [](const std::string& ATarget,
                                               const std::string&) { WriteFile(ATarget, "old"); }},
                      TReplacedCase{"LinkToAFile",
                                    [](const std::string& ATarget, const std::string& AOther) {
                                      std::filesystem::create_symlink(AOther, ATarget);
                                    }},
                      TReplacedCase{"DanglingLink",
                                    [](const std::string& ATarget, const std::string& AOther) {
                                      std::filesystem::create_symlink(AOther + ".missing", ATarget);
                                    }},
                      TReplacedCase{"Pipe",
                                    [](const std::string& ATarget, const std::string&) {
                                      ASSERT_EQ(::mkfifo(ATarget.c_str(), 0600), 0);
                                    }}),
    [](const ::testing::TestParamInfo<TReplacedCase>& AInfo) { return AInfo.param.Name; });

// A regression: the temporary name once carried the whole final name plus a suffix, so a
// final name near the file system's limit could never be saved.
TEST_F(SaveToFileTest, FinalNameOfTheLongestLengthIsSaved) {
  const std::string Name = "raw_" + std::string(247, 'n') + ".jpg";
  ASSERT_EQ(Name.size(), 255u);
  TStringStream("long").SaveToFile(FDir.File(Name));
  EXPECT_EQ(ReadFile(FDir.File(Name)), "long");
  EXPECT_EQ(Names(FDir.Path()), std::set<std::string>{Name});
}

TEST_F(SaveToFileTest, MissingDirectoryIsCreateErrorAndLeavesNothing) {
  const std::string Path = FDir.File("missing/photo.jpg");
  try {
    TStringStream("x").SaveToFile(Path);
    FAIL() << "no error";
  } catch (const EFCreateError& E) {
    EXPECT_EQ(E.Message(), "Cannot create file \"" + Path + "\": No such file or directory");
  }
  EXPECT_TRUE(Names(FDir.Path()).empty());
}

TEST_F(SaveToFileTest, FailedRenameIsWriteErrorAndRemovesTheTemporaryFile) {
  std::filesystem::create_directory(FTarget);
  WriteFile(FTarget + "/inside", "keep");
  EXPECT_THROW(TStringStream("x").SaveToFile(FTarget), EWriteError);
  EXPECT_EQ(Names(FDir.Path()), std::set<std::string>{"photo.jpg"});
  EXPECT_EQ(ReadFile(FTarget + "/inside"), "keep");
}

// Saves inside a `TDirectorySyncs` leave the directory's sync to its `Sync`: once the
// directory is gone, the saves have succeeded and `Sync` is what fails, naming it.
TEST_F(SaveToFileTest, SavesInADirectorySyncsScopeSyncTheirDirectoryAtItsSync) {
  const std::string Store = FDir.File("store");
  std::filesystem::create_directory(Store);
  TDirectorySyncs Syncs;
  TStringStream("raw").SaveToFile(Store + "/raw_a.jpg");
  TStringStream("photo").SaveToFile(Store + "/a.jpg");
  EXPECT_EQ(ReadFile(Store + "/raw_a.jpg"), "raw");
  EXPECT_EQ(ReadFile(Store + "/a.jpg"), "photo");
  std::filesystem::remove_all(Store);
  try {
    Syncs.Sync();
    FAIL() << "no error";
  } catch (const EWriteError& E) {
    EXPECT_NE(E.Message().find(Store), std::string::npos) << E.Message();
  }
  Syncs.Sync();  // nothing is left to sync
}

// A regression: a save killed while it wrote left its named temporary file in the store for
// good. Now the content is written to a file without a name until it is complete and synced.
TEST_F(SaveToFileTest, ASaveKilledWhileWritingLeavesNoFileBehind) {
  const int Probe = ::open(FDir.Path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (Probe < 0) GTEST_SKIP() << "this file system has no anonymous files";
  ::close(Probe);
  const pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    TMemoryStream Stream;
    Stream.SetSize(std::int64_t{256} << 20);
    std::memset(Stream.Memory(), 'x', static_cast<std::size_t>(Stream.GetSize()));
    Stream.SaveToFile(FTarget);
    ::_exit(0);
  }
  // Waits for the child to hold the file it writes, and kills it there.
  const std::string Fds = "/proc/" + std::to_string(Child) + "/fd";
  std::string Writing;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Writing.empty() && std::chrono::steady_clock::now() < Deadline) {
    std::error_code Error;
    for (const auto& Fd : std::filesystem::directory_iterator(Fds, Error)) {
      const std::string Target = std::filesystem::read_symlink(Fd.path(), Error).string();
      if (!Error && Target.rfind(FDir.Path() + "/", 0) == 0) Writing = Target;
    }
    if (Writing.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(Child, SIGKILL);
  int Status = 0;
  ::waitpid(Child, &Status, 0);
  ASSERT_FALSE(Writing.empty()) << "the child was never seen writing";
  ASSERT_TRUE(WIFSIGNALED(Status)) << "the save ended before it could be killed";
  EXPECT_TRUE(Names(FDir.Path()).empty()) << "killed while writing " << Writing;
}

}  // namespace
}  // namespace rtl
