// The directory syncs of durable saves: gathered per thread (`TDirectorySyncs`) and shared
// between threads (`TDirectorySyncGroup`).
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "FileIO.h"
#include "rtl/Classes.h"

namespace rtl {

namespace {

// The saves of this thread leave their directory sync to it while it is set.
thread_local TDirectorySyncs* Current = nullptr;

[[noreturn]] void FailSync(const std::string& ADirectory, int AErrno) {
  throw EWriteError("Cannot sync directory \"" + ADirectory + "\": " + SysErrorMessage(AErrno));
}

}  // namespace

TDirectorySyncs* CurrentDirectorySyncs() noexcept { return Current; }

// Each directory has at most one sync running and one waiting to start. A caller joins the
// one waiting to start (it starts after the caller's renames), and whoever of its callers finds
// no sync running starts it. A round lives as long as a caller that joined it still looks at
// its outcome.
struct TDirectorySyncGroup::TImpl {
  struct TRound {
    bool Done = false;
    int Error = 0;
  };
  struct TDirectory {
    std::shared_ptr<TRound> Next;  // not begun yet; null when nobody waits for one
    bool Running = false;
    std::size_t Callers = 0;  // the entry goes with the last of them
    std::condition_variable Changed;
  };

  explicit TImpl(TSyncFunction ASync) : SyncFunction(std::move(ASync)) {}

  // A throw from the sync function would leave its round running for ever; ending the
  // process is plainer than hanging every later save.
  int Run(const std::string& ADirectory) noexcept { return SyncFunction(ADirectory); }

  const TSyncFunction SyncFunction;
  mutable std::mutex Lock;  // guards everything below
  std::unordered_map<std::string, TDirectory> Directories;
  TCounts Counts;
};

TDirectorySyncGroup::TDirectorySyncGroup() : TDirectorySyncGroup(SyncDirectory) {}

TDirectorySyncGroup::TDirectorySyncGroup(TSyncFunction ASync)
    : FImpl(std::make_unique<TImpl>(std::move(ASync))) {}

TDirectorySyncGroup::~TDirectorySyncGroup() = default;

void TDirectorySyncGroup::Sync(const std::string& ADirectory, std::uint64_t ASaves) {
  TImpl& I = *FImpl;
  std::unique_lock Guard(I.Lock);
  I.Counts.Saves += ASaves;
  TImpl::TDirectory& Directory = I.Directories[ADirectory];
  ++Directory.Callers;
  if (!Directory.Next) Directory.Next = std::make_shared<TImpl::TRound>();
  const std::shared_ptr<TImpl::TRound> Mine = Directory.Next;
  while (!Mine->Done) {
    if (Directory.Running || Directory.Next != Mine) {
      Directory.Changed.wait(Guard);
      continue;
    }
    // Leading: whoever comes from now on waits for the round after this one.
    Directory.Running = true;
    Directory.Next.reset();
    Guard.unlock();
    const int Error = I.Run(ADirectory);
    Guard.lock();
    Mine->Error = Error;
    Mine->Done = true;
    Directory.Running = false;
    ++I.Counts.Syncs;
    Directory.Changed.notify_all();
  }
  const int Error = Mine->Error;
  if (--Directory.Callers == 0) I.Directories.erase(ADirectory);
  Guard.unlock();
  if (Error != 0) FailSync(ADirectory, Error);
}

TDirectorySyncGroup::TCounts TDirectorySyncGroup::Counts() const {
  std::lock_guard Guard(FImpl->Lock);
  return FImpl->Counts;
}

TDirectorySyncs::TDirectorySyncs(TDirectorySyncGroup* AGroup) : FOuter(Current), FGroup(AGroup) {
  Current = this;
}

TDirectorySyncs::~TDirectorySyncs() {
  // Unsynced renames of a call that failed before `Sync`: still made durable if they can be.
  for (const auto& [Directory, Saves] : FDirectories) {
    try {
      SyncOne(Directory, Saves);
    } catch (...) {
    }
  }
  Current = FOuter;
}

void TDirectorySyncs::Defer(const std::string& ADirectory) {
  auto Found = std::find_if(FDirectories.begin(), FDirectories.end(),
                            [&](const auto& AEntry) { return AEntry.first == ADirectory; });
  if (Found == FDirectories.end())
    FDirectories.emplace_back(ADirectory, 1);
  else
    ++Found->second;
}

void TDirectorySyncs::AfterChange(const std::string& ADirectory) {
  if (TDirectorySyncs* Syncs = Current) return Syncs->Defer(ADirectory);
  if (int Error = SyncDirectory(ADirectory)) FailSync(ADirectory, Error);
}

void TDirectorySyncs::Sync() {
  while (!FDirectories.empty()) {
    const auto [Directory, Saves] = std::move(FDirectories.back());
    FDirectories.pop_back();
    SyncOne(Directory, Saves);
  }
}

void TDirectorySyncs::SyncOne(const std::string& ADirectory, std::uint64_t ASaves) {
  if (FGroup) return FGroup->Sync(ADirectory, ASaves);
  if (int Error = SyncDirectory(ADirectory)) FailSync(ADirectory, Error);
}

}  // namespace rtl
