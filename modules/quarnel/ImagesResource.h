// The "images" resource: the class `TImagesResource1` whose endpoints serve, store and remove
// one JPEG photo per item, the rules that turn an item identifier into file names in the photo
// store, and the unit's registration with the host. Endpoints keep no state: the host may call them
// on any thread, several at once; the unit's initialization and finalization run on the
// loader's thread only.
#pragma once

#include <string>
#include <string_view>

#include "hostapi/ResourceAPI.h"
#include "rtl/Classes.h"

namespace ImagesResource {

// Absolute base directory of the photo store, fixed when the module is built; the photos lie
// directly in its sub-directory "images".
extern const std::string_view ROOT_PATH;

// True exactly when `AItem` may name files in the store: not empty, not "." or "..", free of
// "/", "\", ":" and control bytes (NUL to 0x1F, and DEL), not beginning with "raw_" (the
// photo of such an item would be another item's raw copy), and short enough that
// "raw_<item>.jpg" fits in 255 bytes.
bool IsPlainItemName(std::string_view AItem);
// The store directory, "images" in `ROOT_PATH`. Pure text: no disk access.
std::string StoreDirectory();
// The store directory kept open for the module's load, in which photos and thumbnails are
// opened; a save by the path revalidates it (`rtl::TKeptDirectory::Revalidate`), and a photo
// saved or removed is forgotten there (`rtl::TKeptDirectory::Forget`).
rtl::TKeptDirectory& KeptStore();
// The name of the item's photo in the store directory, "<item>.jpg", and its path there. Pure
// text: no disk access.
std::string ItemPhotoName(std::string_view AItem);
std::string ItemPhotoPath(std::string_view AItem);
// The path of the item's raw upload copy, "raw_<item>.jpg" in the store directory.
std::string ItemRawPath(std::string_view AItem);

// The resource class. The host creates instances through the registered factory and calls the
// endpoints with objects it lends for the call; an instance holds nothing of its own.
class TImagesResource1 : public rtl::TDataModule {
 public:
  // Builds the instance from the form "TIMAGESRESOURCE1". Throws `rtl::EResNotFound` when no
  // loaded module carries it.
  explicit TImagesResource1(rtl::TComponent* AOwner);

  // GET images/{item}/photo: hands the item's photo file to the response as "image/jpeg"; with
  // "?width=W", its thumbnail of that width instead, made first (on a call that may wait; else
  // the call asks the host to call it again where it may) when the photo has none or a newer
  // photo took its place. A symbolic link in the store is followed only as far as it stays in
  // the store. Raises the host's bad-request error for a refused identifier or a width not
  // among the host's, its not-found error when the item has no photo (or its link leads out of
  // the store) or the photo gives no thumbnail, and `rtl::EFOpenError` when the file cannot be
  // opened.
  void GetItemPhoto(Host::TEndpointContext& AContext, Host::TEndpointRequest& ARequest,
                    Host::TEndpointResponse& AResponse);
  // POST images/{item}/photo: saves the whole body as "raw_<item>.jpg", decodes it as
  // multipart/form-data within the host's form limits and stores the part "photo", when there
  // is one, as "<item>.jpg" under the host's photo rules (`StorePhoto`: checked, stripped, with
  // its thumbnails). Raises the host's bad-request error for a refused identifier, its 415 error
  // for a photo the rules refuse, and `rtl::ELimitExceeded` for a form past the limits (both
  // after the raw copy); file errors of the runtime (`rtl::EFCreateError`, `rtl::EWriteError`)
  // and the decoder's errors pass unchanged; `rtl::EInvalidCast` when the decoder files "photo"
  // in a stream that is not in memory.
  void PostItemPhoto(Host::TEndpointContext& AContext, Host::TEndpointRequest& ARequest,
                     Host::TEndpointResponse& AResponse);
  // DELETE images/{item}/photo: removes the item's photo, its raw upload copy and its
  // thumbnails of every width, those the host made before and makes no longer included, and
  // answers 204; the removals are durable once the host's directory sync after the call is
  // done. A download that opened the photo before keeps all of it. Raises the host's
  // bad-request error for a refused identifier and its not-found error when the item had none
  // of these files; `rtl::EWriteError` when a file cannot be removed, `rtl::EFOpenError` when the
  // thumbnails folder cannot be listed.
  void DeleteItemPhoto(Host::TEndpointContext& AContext, Host::TEndpointRequest& ARequest,
                       Host::TEndpointResponse& AResponse);
};

// Hands the type information of `TImagesResource1` to the host. Throws what
// `Host::RegisterResource` throws.
void Register();

// The unit's initialization: registers the class on the first entry only. Throws what
// `Register` throws, leaving the unit not entered.
void Initialization();
// The unit's finalization: counts the entry off; nothing is withdrawn from the host.
void Finalization();

}  // namespace ImagesResource
