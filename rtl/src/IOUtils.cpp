// Path joining, the file existence test and file removal.
#include "rtl/IOUtils.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "FileIO.h"
#include "rtl/Classes.h"

namespace rtl {

std::string TPath::Combine(std::string_view APath1, std::string_view APath2) {
  return Combine({APath1, APath2});
}

std::string TPath::Combine(std::initializer_list<std::string_view> APaths) {
  // An absolute piece starts the path anew, so the text begins at the last one.
  const std::string_view* First = APaths.begin();
  // No break, since a later absolute piece overrides an earlier one: "/srv", "images",
  // "/etc/passwd" starts at the third.
  for (const std::string_view* Piece = APaths.begin(); Piece != APaths.end(); ++Piece)
    if (!Piece->empty() && Piece->front() == '/') First = Piece;
  // An upper bound, one separator for each piece, so the appends below need no further allocation.
  std::size_t Size = 0;
  for (const std::string_view* Piece = First; Piece != APaths.end(); ++Piece)
    Size += Piece->size() + 1;
  std::string Result;
  Result.reserve(Size);
  for (const std::string_view* Piece = First; Piece != APaths.end(); ++Piece) {
    // Skipped before a separator is added, so "/srv" and "" give "/srv" without a trailing slash.
    if (Piece->empty()) continue;
    if (!Result.empty() && Result.back() != '/') Result += '/';
    Result.append(*Piece);
  }
  return Result;
}

bool TFile::Exists(const std::string& APath, bool AFollowLink) {
  struct stat Status;
  auto Look = [&] {
    return AFollowLink ? ::stat(APath.c_str(), &Status) : ::lstat(APath.c_str(), &Status);
  };
  int Result = Look();
  // ESTALE means a stale handle on a network file system; a second call looks the path up again.
  // It is tried once only.
  if (Result != 0 && errno == ESTALE) Result = Look();
  if (Result != 0) return false;
  // A link that is not followed counts even when it dangles; directories do not count either way.
  return S_ISREG(Status.st_mode) || (!AFollowLink && S_ISLNK(Status.st_mode));
}

bool TFile::Delete(const std::string& APath) {
  int Result = ::unlink(APath.c_str());
  if (Result != 0 && errno == ESTALE) Result = ::unlink(APath.c_str());
  if (Result != 0) {
    // Nothing by that name was there to remove, which is an answer and not an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw EWriteError(FileErrorMessage("delete", APath, errno));
  }
  const std::size_t Slash = APath.rfind('/');
  // The removal changes the directory's entries, so the directory is what needs the sync: "a.jpg"
  // gives ".", "/a.jpg" gives "/", "/srv/a.jpg" gives "/srv".
  TDirectorySyncs::AfterChange(Slash == std::string::npos ? "."
                               : Slash == 0               ? "/"
                                                          : APath.substr(0, Slash));
  return true;
}

TFileSystemKind FileSystemKind(int AHandle) {
  struct statfs Info {};
  // A failed query is reported as Other, like an unknown file system, so callers see no error.
  if (::fstatfs(AHandle, &Info) != 0) return TFileSystemKind::Other;
  switch (static_cast<unsigned long>(Info.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return TFileSystemKind::Local;
    case OVERLAYFS_SUPER_MAGIC:
      return TFileSystemKind::Overlay;
    default:
      return TFileSystemKind::Other;
  }
}

}  // namespace rtl
