// Byte streams (with the durable save of a memory stream to a file, the gathering of the
// directory syncs of one thread's saves and their sharing between threads), the text list and
// the component base of the runtime.
// A stream belongs to whoever created it unless an operation says it takes ownership; streams
// are not safe for use by two threads at once, distinct streams are independent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtl/IOUtils.h"
#include "rtl/SysUtils.h"

namespace rtl {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A sequence of bytes with a read/write position.
class RTL_API TStream : public TObject {
 public:
  ~TStream() override;

  // Reads up to `ACount` bytes at the position into `ABuffer` and advances the position;
  // returns how many were read, 0 at the end. Throws `EReadError` when the source fails.
  virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
  // Writes `ACount` bytes at the position and advances it; returns how many were written.
  virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
  // Moves the position; returns the new position. Throws `EStreamError` on a position before 0.
  virtual std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) = 0;

  virtual std::int64_t GetSize();
  // Resizes the stream; throws `EStreamError` where the stream cannot be resized.
  virtual void SetSize(std::int64_t ASize);

  std::int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(std::int64_t APosition) { Seek(APosition, TSeekOrigin::soBeginning); }

  // Reads exactly `ACount` bytes; throws `EReadError` when the stream ends first.
  void ReadBuffer(void* ABuffer, std::int64_t ACount);
  // Writes exactly `ACount` bytes; throws `EWriteError` when fewer were taken.
  void WriteBuffer(const void* ABuffer, std::int64_t ACount);
  // Copies `ACount` bytes from `ASource`'s position (all the rest when `ACount` is 0) to this
  // stream's position; returns the number copied. Throws `EReadError` when `ASource` ends early.
  std::int64_t CopyFrom(TStream& ASource, std::int64_t ACount);
};

// Shares the directory syncs of saves made on many threads (group commit): a call to `Sync`
// returns once a sync of the directory that began after the call did has completed, and calls
// that wait on one directory at once share such a sync. One thread (the leader) syncs while the
// others wait; whoever arrives during a sync waits for the next one, which one of them leads.
// Any thread may call any member; the group must outlive every call.
class RTL_API TDirectorySyncGroup {
 public:
  // How a directory is synced: 0, or the errno of the failure. It must not throw.
  using TSyncFunction = std::function<int(const std::string& ADirectory)>;

  // Syncs a directory by fsync(2) of the directory opened read-only.
  TDirectorySyncGroup();
  // Syncs a directory with `ASync`.
  explicit TDirectorySyncGroup(TSyncFunction ASync);
  ~TDirectorySyncGroup();
  TDirectorySyncGroup(const TDirectorySyncGroup&) = delete;
  TDirectorySyncGroup& operator=(const TDirectorySyncGroup&) = delete;

  // Makes the renames done in `ADirectory` before this call durable: returns once a sync of
  // it that began after this call began has succeeded. `ASaves` is how many saves this covers,
  // for `Counts`. Throws `EWriteError` naming the directory when that sync failed; every call
  // the failed sync covered throws.
  void Sync(const std::string& ADirectory, std::uint64_t ASaves = 1);

  struct TCounts {
    std::uint64_t Syncs = 0;  // directory syncs run, failed ones included
    std::uint64_t Saves = 0;  // saves handed to `Sync`
  };
  TCounts Counts() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// Gathers the directory syncs of the saves (`TCustomMemoryStream::SaveToFile`) and removals
// (`TFile::Delete`) that its thread makes while it is alive, so that files replaced in one
// directory cost one sync of it: each file is synced and renamed as it is saved, and `Sync` then
// syncs every directory once, or leaves it to a `TDirectorySyncGroup` shared with other threads.
// Until `Sync` has returned, a crash may undo those renames (never leave a part of a file). Made
// and used on one thread; scopes nest, the innermost gathering.
class RTL_API TDirectorySyncs {
 public:
  // Syncs each directory itself, or through `AGroup` when it is set.
  explicit TDirectorySyncs(TDirectorySyncGroup* AGroup = nullptr);
  // Syncs what `Sync` did not, ignoring failures (a call that failed promised nothing).
  ~TDirectorySyncs();
  TDirectorySyncs(const TDirectorySyncs&) = delete;
  TDirectorySyncs& operator=(const TDirectorySyncs&) = delete;

  // Makes every rename gathered so far durable. Throws `EWriteError` naming the directory that
  // could not be synced.
  void Sync();
  // Records that `ADirectory` holds one more rename still to be made durable.
  void Defer(const std::string& ADirectory);
  // Makes a change of `ADirectory`'s entries (a removal) durable: leaves it to the innermost
  // scope alive on the calling thread, or syncs the directory now when there is none. Throws
  // `EWriteError` naming the directory when that sync fails.
  static void AfterChange(const std::string& ADirectory);

 private:
  // Syncs `ADirectory`, which holds `ASaves` renames; throws as `Sync` does.
  void SyncOne(const std::string& ADirectory, std::uint64_t ASaves);

  TDirectorySyncs* FOuter;
  TDirectorySyncGroup* FGroup;
  std::vector<std::pair<std::string, std::uint64_t>> FDirectories;  // with their renames
};

// A stream over one contiguous block of memory, which `Memory` exposes.
class RTL_API TCustomMemoryStream : public TStream {
 public:
  ~TCustomMemoryStream() override;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t GetSize() override { return FSize; }

  // The first byte of the content; valid until the stream is resized or freed.
  void* Memory() const { return FMemory; }

  // Writes the whole content, from the first byte to the last, to `AStream`; the position of
  // this stream stays where it was.
  void SaveToStream(TStream& AStream) const;
  // Stores the whole content as the file `AFileName`, replacing an existing file of that name
  // only once the new content is complete and flushed to disk: it is written to an anonymous
  // file in the same directory (O_TMPFILE), fsync'ed, only then linked under a temporary name
  // beside the final one (".<name>.<8 letters or digits>.tmp", never ending like the final
  // name) and renamed over the final name at once, and the directory is fsync'ed. The file
  // replaced is held open across the rename, so that its blocks are freed after it rather than
  // while the rename holds the directory locked against the other saves there (where files can
  // be anonymous: local file systems). Readers see the old file or the new one, never a part;
  // a crash while writing leaves nothing behind.
  // Where the file system has no anonymous files (a network file system), the content is
  // written under the temporary name itself, in one of 16 side folders of the directory
  // (".saves/0/" to ".saves/F/", made when missing) so that creating it does not hold the
  // directory's lock; a crash can leave it there (scripts/clean-store.sh removes such
  // leftovers). The file is fsync'ed once more after the rename, which is what makes the
  // rename durable on servers that take no notice of a directory sync (Gluster's bricks). The
  // position of this stream stays where it was. Throws `EFCreateError` when the file cannot be
  // created and `EWriteError` when writing, flushing or naming it fails; the temporary file is
  // removed on every failure.
  // While a `TDirectorySyncs` is alive on the calling thread, the directory's fsync is left to
  // it, and the replacement is durable once its `Sync` returns.
  // With `AOwnerOnly` the file is created readable and writable by its owner alone (mode 0600,
  // made so on the descriptor too when the umask took an owner bit away), whatever the umask;
  // otherwise it has mode 0666 less the umask.
  void SaveToFile(const std::string& AFileName, bool AOwnerOnly = false) const;

 protected:
  void SetPointer(void* AMemory, std::int64_t ASize);
  // The size, for const members of derived streams (`GetSize` is not const).
  std::int64_t MemorySize() const { return FSize; }
  std::int64_t FPosition = 0;

 private:
  void* FMemory = nullptr;
  std::int64_t FSize = 0;
};

// A growable memory stream that owns its block. Bytes beyond what was written are
// unspecified after `SetSize` grows the stream (they are not cleared).
class RTL_API TMemoryStream : public TCustomMemoryStream {
 public:
  TMemoryStream() = default;
  ~TMemoryStream() override;

  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  // Sets the size in one step (one allocation); the position is kept within the new size.
  // Memory beyond what was written is reserved, not yet taken: it is taken as bytes are written
  // into it, so a size set ahead of its data costs little until the data arrives.
  void SetSize(std::int64_t ASize) override;
  // For a block sized ahead of its data and filled through `Memory()` from its start: the next
  // bytes written end at or before `AEnd`. Called before they are written, it has a large block
  // backed by huge pages up to there, so filling it costs few page faults; its memory still
  // follows the bytes written, a huge page at a time.
  void PrepareWrite(std::int64_t AEnd);
  // Reserves room for `ACapacity` bytes without changing the size; taken as for `SetSize`.
  void SetCapacity(std::int64_t ACapacity);
  std::int64_t GetCapacity() const { return FCapacity; }
  // Empties the stream and releases its block.
  void Clear();

 private:
  // `AForWrite`: the room is for bytes being written now, not reserved ahead of them.
  void Reallocate(std::int64_t ACapacity, bool AForWrite);
  std::int64_t FCapacity = 0;
  std::int64_t FHugeAdvised = 0;  // bytes from the start of a mapped block backed by huge pages
};

// A memory stream whose content is read as text.
class RTL_API TStringStream : public TMemoryStream {
 public:
  TStringStream() = default;
  explicit TStringStream(std::string_view AString);
  ~TStringStream() override;

  // The whole content as text, whatever the position.
  std::string DataString() const;
};

// Open modes of `TFileStream`: one access mode, or `fmCreate`.
inline constexpr std::uint16_t fmOpenRead = 0x0000;
inline constexpr std::uint16_t fmOpenWrite = 0x0001;
inline constexpr std::uint16_t fmOpenReadWrite = 0x0002;
inline constexpr std::uint16_t fmCreate = 0xFF00;

// What fstat(2) told of a regular file.
struct TFileStatus {
  std::int64_t Size = 0;
  std::int64_t ModifiedSeconds = 0;  // since the epoch
  std::int64_t ModifiedNanoseconds = 0;
};

// A file opened as a stream; the descriptor is closed when the stream is freed. The stream
// keeps its own account of the position, so asking for it costs no system call.
class RTL_API TFileStream : public TStream {
 public:
  // Opens `AName` in the directory `ADirectory` for reading when it names a regular file that
  // lies beneath that directory: symbolic links on the way are followed only while they stay
  // inside it (relative or absolute, through sub-directories and ".." alike), and a name that
  // leads out of it counts as no file. Linux resolves the name with openat2(2) and
  // RESOLVE_BENEATH; where that cannot take a link that only goes out to come back in (an
  // absolute one), or where the kernel lacks the call, the file is found following links and
  // opened only when the path the kernel gives for it (/proc/self/fd) lies in the directory's.
  // Returns null when no regular file lies there (nothing, a directory, a FIFO, a device, a
  // way out, or no such directory), and throws `EFOpenError` when a regular file is there but
  // cannot be opened, or when /proc cannot say where an opened file lies. The stream's name is
  // the two joined with `TPath::Combine`, and its `OpenedStatus` holds what the open found; an
  // open that meets ESTALE looks the name up once more, as the constructor does. The descriptor
  // is opened with O_NONBLOCK, so that a FIFO under the name cannot hold the open; a regular
  // file reads the same with it.
  static std::unique_ptr<TFileStream> OpenRegularFileBeneath(const std::string& ADirectory,
                                                             const std::string& AName);

  // Opens `AFileName` with `AMode`. Throws `EFOpenError` when the file cannot be opened and
  // `EFCreateError` when `fmCreate` cannot create it. An open of an existing file that meets
  // ESTALE (the name led to a file another client of a shared file system has just replaced)
  // looks the name up once more before it fails.
  TFileStream(const std::string& AFileName, std::uint16_t AMode);
  ~TFileStream() override;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t GetSize() override;
  void SetSize(std::int64_t ASize) override;

  // The open file descriptor, for operations that work on it directly without moving its file
  // offset (such as sendfile from a given offset), which the stream's position follows (except
  // in a stream of `TKeptDirectory::OpenRegularFileToSend`, which leaves it alone).
  int Handle() const { return FHandle; }
  const std::string& FileName() const { return FFileName; }
  // The regular file's size and modification time as `OpenRegularFileBeneath` found them when it
  // opened the file; empty for a stream the constructor opened.
  const std::optional<TFileStatus>& OpenedStatus() const { return FOpenedStatus; }
  // The kind of file system the file lies on, when the stream was told it (a stream of a file
  // that `TKeptDirectory::OpenRegularFileToSend` keeps open); empty otherwise.
  const std::optional<TFileSystemKind>& KnownFileSystem() const { return FFileSystem; }

 private:
  friend class TKeptDirectory;

  TFileStream(std::string AFileName, int AHandle, const TFileStatus& AStatus);
  // Opens `AName` beneath the directory descriptor `ADirectory`, whose path is `ADirectoryPath`,
  // as `OpenRegularFileBeneath` does. Null when no regular file is there; `AError` is then the
  // errno of a name that is not there at all (ENOENT, ENOTDIR), or ESTALE when the open met a
  // stale handle and `AFinal` is false, else 0. With `AFinal`, ESTALE is an error like others.
  static std::unique_ptr<TFileStream> OpenIn(int ADirectory, const std::string& ADirectoryPath,
                                             const std::string& AName, bool AFinal, int& AError);

  // A descriptor several streams read at once: closed when the last of them, and whoever keeps
  // it open for more, lets go of it.
  struct TSharedHandle {
    explicit TSharedHandle(int AHandle) : Handle(AHandle) {}
    ~TSharedHandle();
    TSharedHandle(const TSharedHandle&) = delete;
    TSharedHandle& operator=(const TSharedHandle&) = delete;
    const int Handle;
  };

  std::string FFileName;
  int FHandle = -1;
  std::int64_t FPosition = 0;  // the descriptor's file offset, unless FShared
  std::optional<TFileStatus> FOpenedStatus;
  std::optional<TFileSystemKind> FFileSystem;
  // Set when the descriptor is shared with other streams, which closes it: this one reads at
  // its own position (pread) and leaves the descriptor's file offset alone.
  std::shared_ptr<const TSharedHandle> FShared;
};

// A directory kept open under its path, so that files beneath it open without the directory
// being looked up again for each: the photo store of a module, say. The first open that finds a
// directory at the path keeps it; from then on the files are looked up in that directory, even
// if its path comes to name another one (the directory renamed away, a file system mounted over
// it), until an open finds no such file, meets a stale handle (ESTALE), or `Revalidate` is
// called: each looks at the path again and keeps the directory it names then, or none. Any
// thread may call, several at once; a directory given up stays open until this object goes, so
// an open under way on another thread never finds its descriptor closed or reused.
class RTL_API TKeptDirectory {
 public:
  explicit TKeptDirectory(std::string APath);
  ~TKeptDirectory();
  TKeptDirectory(const TKeptDirectory&) = delete;
  TKeptDirectory& operator=(const TKeptDirectory&) = delete;

  const std::string& Path() const { return FPath; }

  // Opens the regular file `AName` beneath the directory as
  // `TFileStream::OpenRegularFileBeneath(Path(), AName)` does, with the same answers and errors.
  std::unique_ptr<TFileStream> OpenRegularFile(const std::string& AName);

  // Opens the regular file `AName` as `OpenRegularFile` does, for reading or sending: the
  // directory's recent files are kept open, and the stream's descriptor may be the one kept,
  // shared with other streams opened so and closed when the last of them goes. Such a stream
  // reads at its own position and leaves the descriptor's offset alone, so a caller that works on
  // `Handle()` passes offsets of its own (sendfile(2) with an offset, pread(2)). How long a file
  // kept open is handed out depends on the directory's file system (`MayHandOut`). On a local one
  // it is handed out only while no change in the directory (a file saved, replaced, written,
  // removed, or the directory itself moved) has been seen since it was opened, and each call first
  // takes in every change the system has told of, so a file replaced before the call began is
  // never handed out in its old state. On a network file system, where another machine's changes
  // are told of to nobody, it is handed out for at most `NETWORK_KEPT_FOR` after its open began,
  // and until `Forget` names it: a file another machine replaced is served as it was, whole,
  // until then. Only names that lead straight to a file of one link are kept: a change made
  // through another name would not be seen.
  std::unique_ptr<TFileStream> OpenRegularFileToSend(const std::string& AName);

  // How long a file kept open on a network file system is handed out after its open began.
  static constexpr std::chrono::steady_clock::duration NETWORK_KEPT_FOR = std::chrono::seconds(1);
  // Whether a file kept open whose open began `AAge` ago may be handed out from a directory on a
  // file system of the kind `AKind`: on a local one while no change has been told of (which the
  // directory sees to), on a network one for less than `NETWORK_KEPT_FOR`; on an overlay, whose
  // lower layers' changes are told of to nobody and may come at any time, never.
  static bool MayHandOut(TFileSystemKind AKind, std::chrono::steady_clock::duration AAge);

  // Tells that this process saved, replaced or removed the file `AName` by its path: a file kept
  // open under that name is not handed out again, and one being opened as this is called is not
  // kept. On a local file system the change is told of by the system as well.
  void Forget(const std::string& AName);

  // Looks at the path again, as after a save made by the path: the directory it names now is
  // the one kept from then on. Throws `EFOpenError` when the path cannot be looked at for
  // another reason than naming no directory.
  void Revalidate();

 private:
  struct TOpenFile {
    std::shared_ptr<const TFileStream::TSharedHandle> Handle;
    TFileStatus Status;
    std::chrono::steady_clock::time_point Opened;  // when its open began
    TFileSystemKind FileSystem;                    // the file's own, asked once
  };
  // Files forgotten, closed by whoever holds them once it has let go of FFilesLock: a close on a
  // network file system waits for its server.
  using TForgotten = std::vector<std::shared_ptr<const TFileStream::TSharedHandle>>;
  // How many files are kept open at most. On a local file system any change forgets them all, so
  // a few recent ones are what is served again; on a network one each lives a second, and an open
  // there costs round trips to its servers, so as many as an audience spread over many photos
  // asks for in that second.
  static constexpr std::size_t MOST_OPEN_FILES = 16;
  static constexpr std::size_t MOST_OPEN_FILES_ON_NETWORK = 1024;

  // Watches the directory `AHeld` for changes when it lies on a local file system, and takes in
  // the changes told of since the last look; returns with FFilesLock held shared and true, or
  // unheld and false when nothing is kept open for `AHeld`.
  bool LookForChanges(int AHeld);
  // Takes FFilesLock shared and returns true when files are kept open for `AHeld`; else leaves
  // it unheld and returns false.
  bool HoldFilesOf(int AHeld);
  // With FFilesLock held alone: forgets the file kept open as `AName`, or every one, into
  // `AForgotten`.
  void ForgetLocked(const std::string& AName, TForgotten& AForgotten);
  void ForgetOpenFilesLocked(TForgotten& AForgotten);
  // With FFilesLock held alone, before a file is kept: makes room for it, forgetting the files
  // kept too long by `ANow`, or every one when that leaves no room.
  void MakeRoomLocked(std::chrono::steady_clock::time_point ANow, TForgotten& AForgotten);
  // The descriptor kept, opening the directory when none is; -1 when the path names no directory.
  int Current();
  // Looks at the path again where `AHeld` was found wanting (stale, when `AStale`); returns the
  // descriptor kept from now on, -1 when the path names no directory.
  int Refresh(int AHeld, bool AStale);

  const std::string FPath;
  std::atomic<int> FHandle{-1};
  std::mutex FLock;           // of the changes to FHandle and of FRetired
  std::vector<int> FRetired;  // directories given up, closed with this object
  // Of everything below: held shared to hand out a file kept open, alone to change what is kept.
  std::shared_mutex FFilesLock;
  std::atomic<int> FWatch{-1};    // inotify(7) instance watching FWatched, or -1
  std::atomic<int> FWatched{-1};  // the directory descriptor the files kept open lie in
  // The file system FWatched lies on: a watch is kept on a local one, none on the others.
  std::atomic<TFileSystemKind> FKind{TFileSystemKind::Other};
  std::atomic<std::uint64_t> FDevice{0};  // the device of that file system
  std::uint64_t FChanges = 0;             // changes taken in or told of by `Forget`, counted
  std::unordered_map<std::string, TOpenFile> FOpenFiles;
};

// An ordered list of text lines, each read as a name=value entry: the name is the text before
// the first "=", the value the rest.
class RTL_API TStrings : public TObject {
 public:
  ~TStrings() override;

  virtual int GetCount() const = 0;
  // The line at `AIndex`; throws `EListError` when out of range.
  virtual std::string Get(int AIndex) const = 0;
  // Appends a line; returns its index.
  virtual int Add(std::string_view S) = 0;
  // Removes the line at `AIndex`; throws `EListError` when out of range.
  virtual void Delete(int AIndex) = 0;
  virtual void Clear() = 0;
  // Index of the first entry named `AName`, or -1.
  virtual int IndexOfName(std::string_view AName) const = 0;

  // The value of the first entry named `AName`, or empty text when there is none.
  virtual std::string GetValue(std::string_view AName) const = 0;
  // Replaces the value of the first entry named `AName`, or appends "AName=AValue" when there is
  // none; an empty `AValue` removes the first entry of that name instead.
  virtual void SetValue(std::string_view AName, std::string_view AValue) = 0;

  std::string GetName(int AIndex) const;
  std::string GetValueFromIndex(int AIndex) const;

  // Whether names are compared with regard to letter case (ASCII); true by default.
  bool GetCaseSensitive() const { return FCaseSensitive; }
  virtual void SetCaseSensitive(bool AValue) { FCaseSensitive = AValue; }

 private:
  bool FCaseSensitive = true;
};

// An index into a `TStrings` was out of range.
class RTL_API EListError : public Exception {
 public:
  using Exception::Exception;
  ~EListError() override;
};

// The runtime's text list. Name lookups and `SetValue` take constant time on average, so a
// list of many fields filled by name stays linear; names are hashed under the process's key,
// so no sender can choose names that collide. Index-based reads tidy the list internally,
// so one list must not be used by two threads at once, not even for reading.
class RTL_API TStringList : public TStrings {
 public:
  TStringList();
  ~TStringList() override;

  int GetCount() const override;
  std::string Get(int AIndex) const override;
  int Add(std::string_view S) override;
  void Delete(int AIndex) override;
  void Clear() override;
  int IndexOfName(std::string_view AName) const override;
  std::string GetValue(std::string_view AName) const override;
  void SetValue(std::string_view AName, std::string_view AValue) override;
  void SetCaseSensitive(bool AValue) override;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// A component with a name and an owner; an owner frees the components it owns.
class RTL_API TComponent : public TObject {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* GetOwner() const { return FOwner; }
  const std::string& GetName() const { return FName; }
  void SetName(std::string AName) { FName = std::move(AName); }

 private:
  TComponent* FOwner;
  std::string FName;
  std::vector<TComponent*> FComponents;
};

// A non-visual container built from a form resource. Made with an owner (which may be null),
// it reads the form resource named after its class, in capitals, from the loaded modules and
// takes the name and properties stored there.
class RTL_API TDataModule : public TComponent {
 public:
  // Throws `EResNotFound` when no loaded module carries the form of `AClassName`, and
  // `EReadError` when the form does not describe an object of that class.
  TDataModule(TComponent* AOwner, std::string_view AClassName);
  ~TDataModule() override;

  bool GetOldCreateOrder() const { return FOldCreateOrder; }
  int GetHeight() const { return FHeight; }
  int GetWidth() const { return FWidth; }

 private:
  bool FOldCreateOrder = false;
  int FHeight = 0;
  int FWidth = 0;
};

}  // namespace rtl
