#include "PhotoStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ImagesResource.h"
#include "JpegFile.h"
#include "Thumbnails.h"
#include "hostapi/Services.h"
#include "rtl/IOUtils.h"

namespace ImagesResource {

namespace {

std::string_view BytesOf(rtl::TCustomMemoryStream& AStream) {
  return {static_cast<const char*>(AStream.Memory()), static_cast<std::size_t>(AStream.GetSize())};
}

// The folder of the thumbnails within the store, which holds one folder per width and nothing
// else, so that listing it finds every width the store has thumbnails of; the folder of one
// width within it; and the name of an item's thumbnail from the store directory.
constexpr std::string_view THUMBNAILS = "thumbnails";
std::string WidthFolder(int AWidth) {
  return rtl::TPath::Combine(THUMBNAILS, "w" + std::to_string(AWidth));
}
std::string ThumbnailName(std::string_view AItem, int AWidth) {
  return rtl::TPath::Combine(WidthFolder(AWidth), std::string(AItem).append(".jpg"));
}

// Makes the folder `AName` of the store unless it is there; a new one is made durable in its
// parent, so that the files saved into it are found after a crash.
void MakeFolder(std::string_view AName) {
  const std::string Path = rtl::TPath::Combine(StoreDirectory(), AName);
  if (::mkdir(Path.c_str(), 0700) == 0)
    return rtl::TDirectorySyncs::AfterChange(Path.substr(0, Path.rfind('/')));
  if (errno != EEXIST)
    throw rtl::EFCreateError("Cannot create directory \"" + Path +
                             "\": " + rtl::SysErrorMessage(errno));
}

struct TDirClose {
  void operator()(DIR* ADir) const { ::closedir(ADir); }
};

// The widths the store has a folder of thumbnails for ("w320"), those of widths the host no
// longer makes included; none when it has no thumbnails folder.
std::vector<int> StoredWidths() {
  const std::string Path = rtl::TPath::Combine(StoreDirectory(), THUMBNAILS);
  const std::unique_ptr<DIR, TDirClose> Dir(::opendir(Path.c_str()));
  if (!Dir) {
    if (errno == ENOENT) return {};
    throw rtl::EFOpenError("Cannot list \"" + Path + "\": " + rtl::SysErrorMessage(errno));
  }
  std::vector<int> Widths;
  while (const dirent* Entry = ::readdir(Dir.get())) {
    const std::string_view Name = Entry->d_name;
    int Width = 0;
    const auto [End, Error] = std::from_chars(Name.data() + 1, Name.data() + Name.size(), Width);
    if (Name.size() > 1 && Name[0] == 'w' && Error == std::errc() &&
        End == Name.data() + Name.size() && Name == "w" + std::to_string(Width))
      Widths.push_back(Width);
  }
  return Widths;
}

// The thumbnails of `AItem`'s photo `APhoto`, one per width; none, with the reason logged, when
// the photo gives none.
std::optional<std::vector<std::string>> ThumbnailsOf(std::string_view AItem,
                                                     std::string_view APhoto,
                                                     const Host::TPhotoRules& ARules) {
  try {
    return Photo::MakeThumbnails(APhoto, ARules.Widths, ARules.ThumbnailQuality, ARules.MaxPixels);
  } catch (const rtl::Exception& E) {
    Host::LogWarning("no thumbnails of '" + std::string(AItem) + "': " + E.Message());
    return std::nullopt;
  }
}

// Saves `AThumbnails` (one per width of `ARules`) as `AItem`'s, each in its width's folder (made
// on first use) and with the photo's modification time `AModified`, which marks it as made from
// that photo.
void SaveThumbnails(std::string_view AItem, const std::vector<std::string>& AThumbnails,
                    const timespec& AModified, const Host::TPhotoRules& ARules) {
  const timespec Times[2] = {{0, UTIME_OMIT}, AModified};
  MakeFolder(THUMBNAILS);
  auto Save = [&](std::size_t AIndex) {
    MakeFolder(WidthFolder(ARules.Widths[AIndex]));
    const std::string Path = ItemThumbnailPath(AItem, ARules.Widths[AIndex]);
    rtl::TStringStream(AThumbnails[AIndex]).SaveToFile(Path, true);
    if (::utimensat(AT_FDCWD, Path.c_str(), Times, 0) != 0)
      throw rtl::EWriteError("Cannot set the time of \"" + Path +
                             "\": " + rtl::SysErrorMessage(errno));
  };
  // Each save waits for the disk twice (the file, then its folder): the widths wait side by side.
  std::vector<std::future<void>> Saves;
  for (std::size_t Index = 1; Index < AThumbnails.size(); ++Index)
    Saves.push_back(std::async(std::launch::async, Save, Index));
  Save(0);
  for (std::future<void>& Each : Saves) Each.get();
}

timespec ModifiedOf(const rtl::TFileStatus& AStatus) {
  return {static_cast<time_t>(AStatus.ModifiedSeconds),
          static_cast<long>(AStatus.ModifiedNanoseconds)};
}

// The calls making the thumbnails of an item now, by item, with the outcome they will share.
class TThumbnailRuns {
 public:
  // Runs `AMake` for `AItem` unless a run for it is under way; then waits for that run. The
  // outcome (or the exception) of the run that did the work.
  template <class F>
  bool RunOnce(const std::string& AItem, F&& AMake) {
    std::shared_future<bool> Outcome;
    std::optional<std::promise<bool>> Mine;
    {
      const std::lock_guard Lock(FMutex);
      if (auto It = FRuns.find(AItem); It != FRuns.end()) {
        Outcome = It->second;
      } else {
        Mine.emplace();
        Outcome = Mine->get_future().share();
        FRuns.emplace(AItem, Outcome);
      }
    }
    if (Mine) {
      try {
        Mine->set_value(AMake());
      } catch (...) {
        Mine->set_exception(std::current_exception());
      }
      const std::lock_guard Lock(FMutex);
      FRuns.erase(AItem);
    }
    return Outcome.get();
  }

 private:
  std::mutex FMutex;
  std::map<std::string, std::shared_future<bool>> FRuns;
};

TThumbnailRuns& Runs() {
  static TThumbnailRuns Instance;
  return Instance;
}

}  // namespace

std::string ItemThumbnailPath(std::string_view AItem, int AWidth) {
  return rtl::TPath::Combine(StoreDirectory(), ThumbnailName(AItem, AWidth));
}

std::unique_ptr<rtl::TFileStream> OpenThumbnail(std::string_view AItem, int AWidth) {
  return KeptStore().OpenRegularFile(ThumbnailName(AItem, AWidth));
}

void StorePhoto(std::string_view AItem, rtl::TCustomMemoryStream& APhoto,
                const Host::TPhotoRules& ARules, const std::function<void()>& ASaveFirst) {
  std::string_view Bytes = BytesOf(APhoto);
  rtl::TMemoryStream Stripped;
  try {
    if (ARules.CheckJpeg) Photo::CheckJpeg(Bytes, ARules.MaxPixels);
    if (ARules.StripMetadata) {
      Stripped.SetCapacity(static_cast<std::int64_t>(Bytes.size()));
      Photo::StripMetadata(Bytes, Stripped);
      Bytes = BytesOf(Stripped);
    }
  } catch (const Photo::EJpegRefused& E) {
    ASaveFirst();
    throw Host::EHostError(415, "Unsupported Media Type", E.Message());
  } catch (...) {
    ASaveFirst();
    throw;
  }
  // The thumbnails are made while the raw copy and the photo are saved: one waits on the
  // processor, the others on the disk. Declared after the bytes it reads, so that it is waited
  // for before they go.
  std::future<std::optional<std::vector<std::string>>> Thumbnails;
  if (!ARules.Widths.empty())
    Thumbnails = std::async(std::launch::async, [&] { return ThumbnailsOf(AItem, Bytes, ARules); });
  ASaveFirst();
  const std::string Path = ItemPhotoPath(AItem);
  (ARules.StripMetadata ? Stripped : APhoto).SaveToFile(Path, true);
  // Saved by its path: the next download must look where the path leads now, and not be handed
  // the photo replaced, which a network file system tells nobody of.
  KeptStore().Revalidate();
  KeptStore().Forget(ItemPhotoName(AItem));
  const std::optional<std::vector<std::string>> Made =
      Thumbnails.valid() ? Thumbnails.get() : std::nullopt;
  if (Made) {
    struct stat Saved {};
    if (::stat(Path.c_str(), &Saved) != 0)
      throw rtl::EFOpenError("Cannot read the time of \"" + Path +
                             "\": " + rtl::SysErrorMessage(errno));
    SaveThumbnails(AItem, *Made, Saved.st_mtim, ARules);
  }
  // What is left of the photo replaced: its thumbnails of widths the host no longer makes, or
  // of every width when this photo gives none.
  RemoveThumbnails(AItem, Made ? std::span<const int>(ARules.Widths) : std::span<const int>());
}

bool RemoveThumbnails(std::string_view AItem, std::span<const int> AKeep) {
  bool Had = false;
  for (const int Width : StoredWidths()) {
    if (std::find(AKeep.begin(), AKeep.end(), Width) == AKeep.end())
      Had = rtl::TFile::Delete(ItemThumbnailPath(AItem, Width)) || Had;
  }
  return Had;
}

bool IsCurrent(const rtl::TFileStream& AThumbnail, const rtl::TFileStream& APhoto) {
  const rtl::TFileStatus& Thumbnail = *AThumbnail.OpenedStatus();
  const rtl::TFileStatus& Photo = *APhoto.OpenedStatus();
  return Thumbnail.ModifiedSeconds == Photo.ModifiedSeconds &&
         Thumbnail.ModifiedNanoseconds == Photo.ModifiedNanoseconds;
}

bool MakeThumbnails(std::string_view AItem, const Host::TPhotoRules& ARules) {
  return Runs().RunOnce(std::string(AItem), [&] {
    std::unique_ptr<rtl::TFileStream> File = KeptStore().OpenRegularFile(ItemPhotoName(AItem));
    if (!File) throw rtl::EFOpenError("the photo of '" + std::string(AItem) + "' is gone");
    // A run that ended just before this one began may have made them from this very photo.
    const bool AllCurrent =
        std::all_of(ARules.Widths.begin(), ARules.Widths.end(), [&](int AWidth) {
          const auto Thumbnail = OpenThumbnail(AItem, AWidth);
          return Thumbnail && IsCurrent(*Thumbnail, *File);
        });
    if (AllCurrent) return true;
    rtl::TMemoryStream Photo;
    Photo.SetSize(File->GetSize());
    File->ReadBuffer(Photo.Memory(), Photo.GetSize());
    const std::optional<std::vector<std::string>> Made =
        ThumbnailsOf(AItem, BytesOf(Photo), ARules);
    if (Made) SaveThumbnails(AItem, *Made, ModifiedOf(*File->OpenedStatus()), ARules);
    return Made.has_value();
  });
}

}  // namespace ImagesResource
