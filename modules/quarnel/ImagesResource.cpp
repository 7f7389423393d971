// The images resource: one JPEG photo per item, read from and saved into the store directory.
#include "ImagesResource.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>

#include "PhotoStore.h"
#include "REST.Utils.h"
#include "hostapi/ResourceTypes.h"
#include "rtl/IOUtils.h"

namespace ImagesResource {

const std::string_view ROOT_PATH = QUARNEL_ROOT_PATH;

namespace {

// Longest file name the store's file systems take, in bytes.
constexpr std::size_t MAX_FILE_NAME = 255;
constexpr std::string_view RAW_PREFIX = "raw_";
constexpr std::string_view EXTENSION = ".jpg";
// The store's directory, as the host is told it and the paths below are made.
constexpr const char* STORE_DIRECTORY = QUARNEL_ROOT_PATH "/images";

// Entries into the unit's initialization not yet matched by a finalization, counted downwards.
int EntryCounter = 0;

std::string StorePath(std::string_view AFileName) {
  return rtl::TPath::Combine(STORE_DIRECTORY, AFileName);
}

// `AText` with its control characters written as \xNN, so a description shows them plainly.
std::string Printable(std::string_view AText) {
  std::string Result;
  Result.reserve(AText.size());
  for (const char C : AText) {
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte < 0x20 || Byte == 0x7F) {
      char Escape[5];
      std::snprintf(Escape, sizeof Escape, "\\x%02X", Byte);
      Result += Escape;
    } else {
      Result += C;
    }
  }
  return Result;
}

// Reads the identifier of the request's item; raises the host's bad-request error when the
// store may not use it as a name.
std::string ReadItem(Host::TEndpointRequest& ARequest, Host::TEndpointResponse& AResponse) {
  std::string LItem = ARequest.GetParams().GetValue("item");
  if (!IsPlainItemName(LItem))
    AResponse.RaiseBadRequest("Bad Request",
                              "'" + Printable(LItem) + "' is not a valid item identifier");
  return LItem;
}

// The thumbnail width the request asks for with "?width=", if any; raises the host's
// bad-request error, naming the widths, for one the store does not make.
std::optional<int> ReadWidth(Host::TEndpointRequest& ARequest, Host::TEndpointResponse& AResponse,
                             const Host::TPhotoRules& ARules) {
  const std::string Text = ARequest.GetQuery().GetValue("width");
  if (Text.empty()) return std::nullopt;
  int Width = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Width);
  if (Error == std::errc() && End == Text.data() + Text.size() &&
      std::find(ARules.Widths.begin(), ARules.Widths.end(), Width) != ARules.Widths.end())
    return Width;
  std::string Widths;
  for (const int Each : ARules.Widths)
    Widths += (Widths.empty() ? "" : ", ") + std::to_string(Each);
  AResponse.RaiseBadRequest("Bad Request", "width '" + Printable(Text) + "' is not one of " +
                                               (Widths.empty() ? "the thumbnail widths (none)"
                                                               : "the thumbnail widths " + Widths));
}

// What every endpoint checks first, run by the host before an upload's body arrives too.
void CheckItem(Host::TEndpointRequest& ARequest, Host::TEndpointResponse& AResponse) {
  ReadItem(ARequest, AResponse);
}

constexpr Host::TEndpointInfo ENDPOINTS[] = {
    Host::Endpoint<&TImagesResource1::GetItemPhoto>("GetItemPhoto", "{item}/photo", &CheckItem),
    Host::Endpoint<&TImagesResource1::PostItemPhoto>("PostItemPhoto", "{item}/photo", &CheckItem),
    Host::Endpoint<&TImagesResource1::DeleteItemPhoto>("DeleteItemPhoto", "{item}/photo",
                                                       &CheckItem),
};
constexpr Host::TResourceTypeInfo TYPE_INFO =
    Host::ResourceType<TImagesResource1>("TImagesResource1", "images", ENDPOINTS, STORE_DIRECTORY);

}  // namespace

bool IsPlainItemName(std::string_view AItem) {
  // One pass over the bytes, as every request names an item: control bytes would reach file
  // names, logs and terminals unchanged, and a separator would leave the store.
  const bool Plain = std::none_of(AItem.begin(), AItem.end(), [](char C) {
    const auto Byte = static_cast<unsigned char>(C);
    return Byte < 0x20 || Byte == 0x7F || C == '/' || C == '\\' || C == ':';
  });
  return Plain && !AItem.empty() && AItem != "." && AItem != ".." &&
         AItem.substr(0, RAW_PREFIX.size()) != RAW_PREFIX &&
         RAW_PREFIX.size() + AItem.size() + EXTENSION.size() <= MAX_FILE_NAME;
}

std::string StoreDirectory() { return STORE_DIRECTORY; }

rtl::TKeptDirectory& KeptStore() {
  // Looking the directory up costs every GET a system call and a descriptor.
  static rtl::TKeptDirectory Store(STORE_DIRECTORY);
  return Store;
}

std::string ItemPhotoName(std::string_view AItem) { return std::string(AItem).append(EXTENSION); }

std::string ItemPhotoPath(std::string_view AItem) { return StorePath(ItemPhotoName(AItem)); }

std::string ItemRawPath(std::string_view AItem) {
  return StorePath(std::string(RAW_PREFIX).append(AItem).append(EXTENSION));
}

TImagesResource1::TImagesResource1(rtl::TComponent* AOwner)
    : rtl::TDataModule(AOwner, "TImagesResource1") {}

void TImagesResource1::GetItemPhoto(Host::TEndpointContext& AContext,
                                    Host::TEndpointRequest& ARequest,
                                    Host::TEndpointResponse& AResponse) {
  const std::string LItem = ReadItem(ARequest, AResponse);
  const Host::TPhotoRules& Rules = AContext.GetPhotoRules();
  const std::optional<int> Width = ReadWidth(ARequest, AResponse, Rules);
  // A link in the store leads only to files in the store: whoever can write there must not be
  // able to have any file the host can read served.
  // The host sends the file with offsets of its own, so the store may hand out one it keeps open.
  std::unique_ptr<rtl::TFileStream> Stream =
      KeptStore().OpenRegularFileToSend(ItemPhotoName(LItem));
  if (!Stream) AResponse.RaiseNotFound("Not found", "'" + LItem + "' is not found");
  if (Width) {
    std::unique_ptr<rtl::TFileStream> Thumbnail = OpenThumbnail(LItem, *Width);
    if (!Thumbnail || !IsCurrent(*Thumbnail, *Stream)) {
      // Making it decodes the photo: never on an event loop.
      if (!AContext.GetMayWait()) return AContext.CallAgainWhereItMayWait();
      if (!MakeThumbnails(LItem, Rules) || !(Thumbnail = OpenThumbnail(LItem, *Width)))
        AResponse.RaiseNotFound(
            "Not found", "'" + LItem + "' has no thumbnail " + std::to_string(*Width) + " wide");
    }
    Stream = std::move(Thumbnail);
  }
  AResponse.GetBody().SetStream(Stream.release(), "image/jpeg", true);
}

void TImagesResource1::PostItemPhoto(Host::TEndpointContext& AContext,
                                     Host::TEndpointRequest& ARequest,
                                     Host::TEndpointResponse& AResponse) {
  const std::string LItem = ReadItem(ARequest, AResponse);
  // Declared in this order so the table, with its streams, goes before the list.
  rtl::TStringList Params;
  REST::Utils::TStreamParams StreamParams;
  rtl::TMemoryStream& Stream = ARequest.GetBody().GetStream();
  const std::string ContentType = ARequest.GetHeaders().GetValue("Content-Type");
  const std::string RawPath = ItemRawPath(LItem);
  // The raw copy comes first, so it exists even when the body cannot be decoded or its photo
  // is refused; the decode, in memory, comes before it so that the photo's thumbnails are made
  // while the copy is saved.
  auto SaveRaw = [&] { Stream.SaveToFile(RawPath, true); };
  const Host::TFormLimits& Limits = ARequest.GetBody().GetFormLimits();
  try {
    REST::Utils::DecodeParamsAndStream(
        Stream, ContentType, Params, StreamParams,
        {Limits.MaxParts, Limits.MaxPartHeaderLines, Limits.MaxPartHeaderBytes});
  } catch (...) {
    SaveRaw();
    throw;
  }
  rtl::TStream* Photo = StreamParams.Streams["photo"];
  if (Photo == nullptr) return SaveRaw();
  auto* Memory = dynamic_cast<rtl::TCustomMemoryStream*>(Photo);
  if (Memory == nullptr) {
    SaveRaw();
    throw rtl::EInvalidCast("the decoded part \"photo\" is not held in a memory stream");
  }
  StorePhoto(LItem, *Memory, AContext.GetPhotoRules(), SaveRaw);
}

void TImagesResource1::DeleteItemPhoto(Host::TEndpointContext&, Host::TEndpointRequest& ARequest,
                                       Host::TEndpointResponse& AResponse) {
  const std::string LItem = ReadItem(ARequest, AResponse);
  // The photo goes first, so that no download finds it once its removal has begun.
  bool Had = rtl::TFile::Delete(ItemPhotoPath(LItem));
  // A network file system tells nobody: the next download must not be handed the removed file.
  KeptStore().Forget(ItemPhotoName(LItem));
  Had = rtl::TFile::Delete(ItemRawPath(LItem)) || Had;
  Had = RemoveThumbnails(LItem) || Had;
  if (!Had) AResponse.RaiseNotFound("Not found", "'" + LItem + "' is not found");
  AResponse.SetStatusCode(204);
}

void Register() { Host::RegisterResource(TYPE_INFO); }

void Initialization() {
  // Counted only once `Register` has succeeded: a failed entry is not finalized.
  if (EntryCounter == 0) Register();
  --EntryCounter;
}

void Finalization() { ++EntryCounter; }

}  // namespace ImagesResource
