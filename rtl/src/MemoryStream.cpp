// Memory streams: reading and seeking over one block, the growable owned block, the text
// stream, and the whole-content saves to a stream or (atomically) to a file. The directory
// syncs of the saves: DirectorySyncs.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "FileIO.h"
#include "rtl/Classes.h"

namespace rtl {

TCustomMemoryStream::~TCustomMemoryStream() = default;

std::int64_t TCustomMemoryStream::Read(void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0 || FPosition >= FSize) return 0;
  const std::int64_t Count = std::min(ACount, FSize - FPosition);
  std::memcpy(ABuffer, static_cast<const std::uint8_t*>(FMemory) + FPosition,
              static_cast<std::size_t>(Count));
  FPosition += Count;
  return Count;
}

std::int64_t TCustomMemoryStream::Seek(std::int64_t AOffset, TSeekOrigin AOrigin) {
  std::int64_t Base = 0;
  if (AOrigin == TSeekOrigin::soCurrent) Base = FPosition;
  if (AOrigin == TSeekOrigin::soEnd) Base = FSize;
  std::int64_t Position = 0;
  if (__builtin_add_overflow(Base, AOffset, &Position) || Position < 0)
    throw EStreamError("Invalid stream position " + std::to_string(AOffset));
  FPosition = Position;
  return FPosition;
}

void TCustomMemoryStream::SetPointer(void* AMemory, std::int64_t ASize) {
  FMemory = AMemory;
  FSize = ASize;
}

void TCustomMemoryStream::SaveToStream(TStream& AStream) const {
  AStream.WriteBuffer(FMemory, FSize);
}

namespace {

// Where a save's temporary file goes: the final file's directory, under a hidden name
// "." + final name (cut to fit) + "." + 8 letters or digits + ".tmp", so a file being saved never
// carries the final name or its ending. A file written under such a name from the start (where
// the file system has no anonymous files) lies in a side folder of that directory instead
// (`SideFolder`). scripts/clean-store.sh matches exactly these names and places.
struct TTempName {
  std::string Directory;
  std::string Path;
};

// `ACount` characters drawn from the first `AChoices` of the letters and digits below.
std::string RandomText(std::size_t ACount, std::size_t AChoices) {
  static constexpr char ALPHABET[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device Random;
  std::uniform_int_distribution<std::size_t> Pick(0, AChoices - 1);
  std::string Text(ACount, ' ');
  for (char& C : Text) C = ALPHABET[Pick(Random)];
  return Text;
}

// The temporary name of a save to `AFileName`, placed in `ASideFolder` of the final file's
// directory, or in the directory itself when that is empty.
TTempName MakeTempName(const std::string& AFileName, const std::string& ASideFolder) {
  const std::size_t Slash = AFileName.rfind('/');
  TTempName Result;
  Result.Directory = Slash == std::string::npos ? "." : AFileName.substr(0, Slash + 1);
  std::string Base = Slash == std::string::npos ? AFileName : AFileName.substr(Slash + 1);
  // The temporary name must fit wherever the final one fits: "." + base + "." + 8 + ".tmp".
  constexpr std::size_t MAX_NAME = 255;
  constexpr std::size_t DECORATION = 1 + 1 + 8 + 4;
  if (Base.size() > MAX_NAME - DECORATION) Base.resize(MAX_NAME - DECORATION);
  Result.Path = (Slash == std::string::npos ? std::string() : Result.Directory) + ASideFolder +
                "." + Base + "." + RandomText(8, 62) + ".tmp";
  return Result;
}

// One of a directory's 16 side folders, ".saves/0/" to ".saves/F/", drawn at random. Creating a
// file holds its directory's lock in the kernel for the whole creation, on a network file system
// a round trip to the servers: saves that create their files in side folders hold only their
// folder's lock then, and the directory's for the rename alone.
std::string SideFolder() { return ".saves/" + RandomText(1, 16) + "/"; }

// Creates the side folder that is to hold the temporary file `ATempPath`, and the ".saves"
// folder above it, owner-only, where they are missing; false with errno set when that fails.
bool MakeSideFolder(const std::string& ATempPath) {
  const std::string Folder = ATempPath.substr(0, ATempPath.rfind('/'));
  const std::string Parent = Folder.substr(0, Folder.rfind('/'));
  for (const std::string* Each : {&Parent, &Folder})
    if (::mkdir(Each->c_str(), 0700) != 0 && errno != EEXIST) return false;
  return true;
}

// Removes the named temporary file when a save fails before the rename.
class TTempFileGuard {
 public:
  explicit TTempFileGuard(std::string APath) : FPath(std::move(APath)) {}
  TTempFileGuard(const TTempFileGuard&) = delete;
  TTempFileGuard& operator=(const TTempFileGuard&) = delete;
  ~TTempFileGuard() {
    if (!FPath.empty()) ::unlink(FPath.c_str());
  }
  void Watch(std::string APath) { FPath = std::move(APath); }
  void Release() { FPath.clear(); }

 private:
  std::string FPath;
};

// Opens a file without a name in `ADirectory` (O_TMPFILE) with `AMode`, so that nothing of a
// save is seen, or left behind by a crash, before it is complete. -1 with errno set when the
// directory cannot take one; -2 when the file system or the kernel has no such files.
int OpenAnonymous(const std::string& ADirectory, mode_t AMode) {
  const int Handle = OpenNoInterrupt(ADirectory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, AMode);
  if (Handle >= 0) return Handle;
  // EISDIR: a kernel that reads the flag as O_DIRECTORY alone.
  return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -2 : -1;
}

// Gives the anonymous file `AHandle` the name `APath`; 0, or the errno of the failure.
int LinkAnonymous(int AHandle, const std::string& APath) {
  const std::string Self = "/proc/self/fd/" + std::to_string(AHandle);
  if (::linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, APath.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc: naming the descriptor itself, which takes a privilege.
  return ::linkat(AHandle, "", AT_FDCWD, APath.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

}  // namespace

void TCustomMemoryStream::SaveToFile(const std::string& AFileName, bool AOwnerOnly) const {
  auto Fail = [&AFileName](int AErrno) {
    throw EWriteError(FileErrorMessage("write", AFileName, AErrno));
  };
  // The umask can only take bits away from the mode a file is created with.
  const mode_t Mode = AOwnerOnly ? 0600 : 0666;
  TTempName Temp = MakeTempName(AFileName, "");
  int Handle = OpenAnonymous(Temp.Directory, Mode);
  const bool Anonymous = Handle >= 0;
  if (Handle == -1) throw EFCreateError(FileErrorMessage("create", AFileName, errno));
  // Where the file system has no anonymous files: a named one in a side folder, removed on
  // every failure.
  const std::string Folder = Anonymous ? std::string() : SideFolder();
  for (int Attempt = 0; Attempt < 100 && Handle < 0; ++Attempt) {
    Temp = MakeTempName(AFileName, Folder);
    Handle = OpenNoInterrupt(Temp.Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode);
    if (Handle < 0 && errno == ENOENT && Attempt == 0 && MakeSideFolder(Temp.Path)) continue;
    if (Handle < 0 && errno != EEXIST) break;
  }
  if (Handle < 0) throw EFCreateError(FileErrorMessage("create", AFileName, errno));
  TFileHandle File(Handle);
  TTempFileGuard Guard(Anonymous ? std::string() : Temp.Path);

  // Owner-only whatever the umask: a umask that took an owner bit away is undone on the
  // descriptor, before any name (the check costs nothing on a network file system, whose
  // client keeps the attributes its create answered with).
  struct stat Created {};
  if (AOwnerOnly && (::fstat(File.Get(), &Created) != 0 || (Created.st_mode & 07777) != 0600) &&
      ::fchmod(File.Get(), 0600) != 0)
    Fail(errno);
  if (int Error = WriteAll(File.Get(), FMemory, static_cast<std::size_t>(FSize))) Fail(Error);
  if (FsyncNoInterrupt(File.Get()) != 0) Fail(errno);
  if (Anonymous) {
    // Complete and on disk: only now does it get a name, which the rename below replaces at
    // once (a link cannot replace an existing file).
    int Error = EEXIST;
    for (int Attempt = 0; Attempt < 100 && Error == EEXIST; ++Attempt) {
      if (Attempt > 0) Temp = MakeTempName(AFileName, "");
      Error = LinkAnonymous(File.Get(), Temp.Path);
    }
    if (Error != 0) Fail(Error);
    Guard.Watch(Temp.Path);
    if ((Error = File.Close()) != 0) Fail(Error);
  }
  // A file loses its blocks when its last name and descriptor go. Were that the rename's, it
  // would give them back (and discard them, on a mount with online discard) while it holds the
  // directory locked against every other save there; held open here, it goes after the rename.
  // Only where files can be anonymous, which are local file systems: on a network one the hold
  // would cost a look-up, and on NFS a rename of the replaced file aside, for nothing.
  TFileHandle Replaced(
      Anonymous ? OpenNoInterrupt(AFileName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (::rename(Temp.Path.c_str(), AFileName.c_str()) != 0) Fail(errno);
  Guard.Release();
  Replaced.Close();
  if (!Anonymous) {
    // A network file system's servers may take no notice of a directory sync (Gluster's
    // bricks do not sync the directory): the file's own sync, made after the rename changed
    // it, is what writes the rename to their disks.
    if (FsyncNoInterrupt(File.Get()) != 0) Fail(errno);
    if (int Error = File.Close()) Fail(Error);
  }

  // The rename itself is durable only once the directory entry is on disk.
  if (TDirectorySyncs* Syncs = CurrentDirectorySyncs()) return Syncs->Defer(Temp.Directory);
  if (int Error = SyncDirectory(Temp.Directory)) Fail(Error);
}

// The owned block. Blocks below MAPPED_BLOCK come from malloc/realloc. Larger ones are mapped
// from the kernel in whole huge pages, grown and shrunk with mremap and unmapped when released,
// so their memory goes back to the system when the stream is freed. A block grown by writes is
// asked to be backed by huge pages: its data is there, and it then costs a few hundred page
// faults rather than one per 4 KiB. A block sized ahead of its data (`SetSize`, `SetCapacity`)
// is asked for small pages, so that its memory grows with the bytes written into it rather than
// with the size announced; `PrepareWrite` asks for huge pages ahead of each fill through
// `Memory()`, up to where it may write. Which kind a block is follows from the capacity alone.
namespace {

constexpr std::int64_t MAPPED_BLOCK = std::int64_t{2} << 20;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

bool IsMapped(std::int64_t ACapacity) { return ACapacity >= MAPPED_BLOCK; }

// The length mapped for a capacity: whole huge pages. Throws `std::bad_alloc` when it cannot be
// expressed.
std::size_t MappedLength(std::int64_t ACapacity) {
  if (static_cast<std::uint64_t>(ACapacity) > SIZE_MAX - HUGE_PAGE) throw std::bad_alloc();
  return (static_cast<std::size_t>(ACapacity) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
}

// How the pages of a mapped block are backed. The whole block always carries one advice, so it
// stays one mapping, which mremap needs.
enum class TBacking { Small, Huge };

void Advise(void* ABlock, std::size_t ALength, TBacking ABacking) {
  // Advice only: the block works the same without it.
  ::madvise(ABlock, ALength, ABacking == TBacking::Huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

// A fresh mapping of `ALength` bytes starting on a huge page boundary, or nullptr.
void* MapBlock(std::size_t ALength, TBacking ABacking) {
  if (ALength > SIZE_MAX - HUGE_PAGE) return nullptr;
  void* Raw = ::mmap(nullptr, ALength + HUGE_PAGE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Raw == MAP_FAILED) return nullptr;
  const auto Start = reinterpret_cast<std::uintptr_t>(Raw);
  const std::uintptr_t Aligned = (Start + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (Aligned != Start) ::munmap(Raw, Aligned - Start);
  const std::uintptr_t Tail = Start + HUGE_PAGE - Aligned;
  if (Tail != 0) ::munmap(reinterpret_cast<void*>(Aligned + ALength), Tail);
  Advise(reinterpret_cast<void*>(Aligned), ALength, ABacking);
  return reinterpret_cast<void*>(Aligned);
}

// `ABlock`, mapped with `AOld` bytes, resized to `ANew` bytes, or nullptr (the block unchanged).
// A grown block moves its pages into a fresh aligned mapping rather than letting the kernel pick
// any address, so that its huge pages stay whole; no byte is copied either way.
void* ResizeBlock(void* ABlock, std::size_t AOld, std::size_t ANew, TBacking ABacking) {
  if (ANew <= AOld) {
    void* Block = ::mremap(ABlock, AOld, ANew, 0);
    return Block == MAP_FAILED ? nullptr : Block;
  }
  // The moved pages take the fresh block's advice, so the grown block is one mapping again.
  Advise(ABlock, AOld, ABacking);
  void* Fresh = MapBlock(ANew, ABacking);
  if (Fresh == nullptr) return nullptr;
  if (::mremap(ABlock, AOld, AOld, MREMAP_MAYMOVE | MREMAP_FIXED, Fresh) == MAP_FAILED) {
    ::munmap(Fresh, ANew);
    return nullptr;
  }
  return Fresh;
}

void FreeBlock(void* ABlock, std::int64_t ACapacity) {
  if (IsMapped(ACapacity))
    ::munmap(ABlock, MappedLength(ACapacity));
  else
    std::free(ABlock);
}

}  // namespace

TMemoryStream::~TMemoryStream() { FreeBlock(Memory(), FCapacity); }

void TMemoryStream::Reallocate(std::int64_t ACapacity, bool AForWrite) {
  const TBacking Backing = AForWrite ? TBacking::Huge : TBacking::Small;
  // Every path leaves the old block intact until the new one is had, so a failure leaves the
  // stream as it was.
  void* Block = nullptr;
  if (ACapacity == 0) {
    FreeBlock(Memory(), FCapacity);
  } else if (!IsMapped(ACapacity) && !IsMapped(FCapacity)) {
    if (static_cast<std::uint64_t>(ACapacity) > SIZE_MAX) throw std::bad_alloc();
    Block = std::realloc(Memory(), static_cast<std::size_t>(ACapacity));
    if (Block == nullptr) throw std::bad_alloc();
  } else if (IsMapped(ACapacity) && IsMapped(FCapacity)) {
    const std::size_t Old = MappedLength(FCapacity);
    const std::size_t New = MappedLength(ACapacity);
    Block = Old == New ? Memory() : ResizeBlock(Memory(), Old, New, Backing);
    if (Block == nullptr) throw std::bad_alloc();
  } else {
    // Between the two kinds: a new block, the content copied over, the old one released.
    if (IsMapped(ACapacity)) {
      Block = MapBlock(MappedLength(ACapacity), Backing);
    } else {
      Block = std::malloc(static_cast<std::size_t>(ACapacity));
    }
    if (Block == nullptr) throw std::bad_alloc();
    const std::int64_t Kept = std::min(GetSize(), ACapacity);
    if (Kept != 0) std::memcpy(Block, Memory(), static_cast<std::size_t>(Kept));
    FreeBlock(Memory(), FCapacity);
  }
  SetPointer(Block, std::min(GetSize(), ACapacity));
  FCapacity = ACapacity;
  FHugeAdvised = IsMapped(ACapacity) && AForWrite ? ACapacity : 0;
}

void TMemoryStream::PrepareWrite(std::int64_t AEnd) {
  if (!IsMapped(FCapacity) || AEnd <= FHugeAdvised) return;
  // Whole huge pages, advised before their first byte lands: a huge page's range that took a
  // byte as a small page keeps small pages.
  const auto Length = static_cast<std::int64_t>(MappedLength(FCapacity));
  const auto Mask = static_cast<std::int64_t>(HUGE_PAGE - 1);
  const std::int64_t Wanted = (std::min(AEnd, Length) + Mask) & ~Mask;
  if (Wanted <= FHugeAdvised) return;
  // A part of the block advised apart from the rest is a mapping of its own; a growth gives
  // the whole block one advice again before it moves it.
  Advise(static_cast<char*>(Memory()) + FHugeAdvised,
         static_cast<std::size_t>(Wanted - FHugeAdvised), TBacking::Huge);
  FHugeAdvised = Wanted;
}

std::int64_t TMemoryStream::Write(const void* ABuffer, std::int64_t ACount) {
  if (ACount <= 0) return 0;
  std::int64_t End = 0;
  if (__builtin_add_overflow(FPosition, ACount, &End)) throw std::bad_alloc();
  if (End > FCapacity) Reallocate(std::max(End, FCapacity + FCapacity / 2 + 64), true);
  std::memcpy(static_cast<std::uint8_t*>(Memory()) + FPosition, ABuffer,
              static_cast<std::size_t>(ACount));
  if (End > GetSize()) SetPointer(Memory(), End);
  FPosition = End;
  return ACount;
}

void TMemoryStream::SetSize(std::int64_t ASize) {
  if (ASize < 0) throw EStreamError("Invalid stream size " + std::to_string(ASize));
  if (ASize != FCapacity) Reallocate(ASize, false);
  SetPointer(Memory(), ASize);
  FPosition = std::min(FPosition, ASize);
}

void TMemoryStream::SetCapacity(std::int64_t ACapacity) {
  if (ACapacity < 0) throw EStreamError("Invalid stream capacity " + std::to_string(ACapacity));
  if (ACapacity > FCapacity) Reallocate(ACapacity, false);
}

void TMemoryStream::Clear() {
  Reallocate(0, false);
  FPosition = 0;
}

TStringStream::TStringStream(std::string_view AString) {
  WriteBuffer(AString.data(), static_cast<std::int64_t>(AString.size()));
  SetPosition(0);
}

TStringStream::~TStringStream() = default;

std::string TStringStream::DataString() const {
  return std::string(static_cast<const char*>(Memory()), static_cast<std::size_t>(MemorySize()));
}

}  // namespace rtl
