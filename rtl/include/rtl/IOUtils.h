// Path text operations, the file existence test, the durable removal of a file and the kind of
// file system a file lies on.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "rtl/Export.h"

namespace rtl {

struct RTL_API TPath {
  // Joins two path pieces with one "/" between them. An empty piece yields the other; a
  // second piece that is itself absolute is returned unchanged. Pure text: no disk access.
  static std::string Combine(std::string_view APath1, std::string_view APath2);
  // Joins the pieces in order as pairwise `Combine` calls would, into one text built at once.
  static std::string Combine(std::initializer_list<std::string_view> APaths);
};

struct RTL_API TFile {
  // True when `APath` names a regular file. With `AFollowLink` a symbolic link counts by what
  // it points to; without it, a link itself counts as a file. Directories are not files. A
  // look-up that meets ESTALE (see `TFileStream`) is made once more.
  static bool Exists(const std::string& APath, bool AFollowLink = true);
  // Removes the file `APath` (a link itself, never what it points to). True when there was one
  // to remove, false when nothing had that name (nor can: a path through a file). The removal is
  // durable once its directory is synced, as `TDirectorySyncs::AfterChange` does it: by the scope
  // alive on the calling thread, else before this returns. A reader that opened the file before
  // keeps the whole of it. Throws `EWriteError` naming the file when it cannot be removed (a
  // directory of that name, no permission), and what `AfterChange` throws.
  static bool Delete(const std::string& APath);
};

// The kind of file system that holds an open file: one the kernel keeps on its own disks or in
// memory (ext2-4, XFS, Btrfs, F2FS, tmpfs), an overlay over such (a container's root), or any
// other (a network or FUSE file system, or one that cannot be told).
enum class TFileSystemKind { Local, Overlay, Other };

// The kind of file system of the open file or directory `AHandle`.
RTL_API TFileSystemKind FileSystemKind(int AHandle);

}  // namespace rtl
