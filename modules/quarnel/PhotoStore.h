// What the store does with a photo beyond keeping its bytes, under the host's photo rules: the
// check and metadata stripping of an upload, and the thumbnails kept of each stored photo, one
// folder per width in the store's thumbnails folder ("thumbnails/w320/<item>.jpg"), so that no
// item's files can take a thumbnail's name and the widths once made can all be found. Any thread
// may call these, several at once; calls that make the thumbnails of one item at the same time
// share the work (the only state, kept for the module's load).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hostapi/ResourceAPI.h"
#include "rtl/Classes.h"

namespace ImagesResource {

// The path of the item's thumbnail `AWidth` pixels wide. Pure text: no disk access.
std::string ItemThumbnailPath(std::string_view AItem, int AWidth);

// Opens the item's thumbnail `AWidth` pixels wide as the photo is opened: a link is followed only
// while it stays in the store. Null when there is none; throws what
// `rtl::TKeptDirectory::OpenRegularFile` throws.
std::unique_ptr<rtl::TFileStream> OpenThumbnail(std::string_view AItem, int AWidth);

// Stores `APhoto`, an upload's "photo" part, as the photo of `AItem` under `ARules`, after
// `ASaveFirst` (the upload's raw copy), which runs once the photo is checked, whatever the check
// finds, before anything else is written. With `CheckJpeg`, a photo that is no JPEG the decoder
// reads, or has more than `MaxPixels`, is refused; with `StripMetadata`, the photo saved is the
// one without personal metadata (and a photo that is no JPEG is refused). The thumbnails are
// made from the checked photo while `ASaveFirst` and the photo's save wait on the disk. The
// photo is created owner-only (0600); then each width's thumbnail is saved, owner-only; when they
// cannot be made, the photo stays stored without them and the reason goes to the host's log.
// Last, the item's thumbnails that are not of this photo are removed (`RemoveThumbnails`): those
// of widths the host no longer makes, or all of them when this photo gives none. Throws
// `Host::EHostError` 415 with what was found for a refused photo (only `ASaveFirst` has run
// then), what `ASaveFirst` throws (nothing of the photo is written then), and the runtime's file
// errors. Returns once the thumbnails' maker has stopped, whatever it throws.
void StorePhoto(std::string_view AItem, rtl::TCustomMemoryStream& APhoto,
                const Host::TPhotoRules& ARules, const std::function<void()>& ASaveFirst);

// Removes the item's thumbnails of every width the store has a folder for, widths the host made
// before and makes no longer included, except the widths `AKeep`; true when there was one to
// remove. Each removal is durable as `rtl::TFile::Delete` makes it. Throws `rtl::EFOpenError`
// when the thumbnails folder cannot be listed, and what `rtl::TFile::Delete` throws.
bool RemoveThumbnails(std::string_view AItem, std::span<const int> AKeep = {});

// Whether the thumbnail `AThumbnail` was made from the photo `APhoto` as it is now: a thumbnail
// takes the modification time of the photo it was made from, so a photo replaced since, by an
// upload or by hand, has another.
bool IsCurrent(const rtl::TFileStream& AThumbnail, const rtl::TFileStream& APhoto);

// Makes and saves every thumbnail of `AItem` from its stored photo, unless another call is
// making them already, in which case it waits for that one and shares its outcome. Returns
// false, with the reason in the host's log, when the photo cannot be made into thumbnails (it
// is no JPEG, or has more than `MaxPixels`, or cannot be decoded); throws the runtime's file
// errors, and `rtl::EFOpenError` when the photo is gone. The thumbnails are made from the photo
// as it was opened, and marked so (`IsCurrent`).
bool MakeThumbnails(std::string_view AItem, const Host::TPhotoRules& ARules);

}  // namespace ImagesResource
