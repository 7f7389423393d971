// The request and response objects lent to an endpoint.
#include "hostapi/ResourceAPI.h"

#include <algorithm>
#include <utility>

#include "hostapi/Services.h"
#include "rtl/SysUtils.h"

namespace Host {

namespace {

// Names are compared exactly, letter case included: "GET" gives Get, while "get" or "PROPFIND"
// finds no entry and gives Other.
TMethodType MethodTypeOf(std::string_view AMethod) {
  static constexpr std::pair<std::string_view, TMethodType> KNOWN[] = {
      {"GET", TMethodType::Get},        {"PUT", TMethodType::Put},     {"POST", TMethodType::Post},
      {"DELETE", TMethodType::Delete},  {"PATCH", TMethodType::Patch}, {"HEAD", TMethodType::Head},
      {"OPTIONS", TMethodType::Options}};
  for (const auto& [Name, Type] : KNOWN)
    if (Name == AMethod) return Type;
  return TMethodType::Other;
}

}  // namespace

TEndpointContext::TEndpointContext(std::string ARemoteAddress)
    : FRemoteAddress(std::move(ARemoteAddress)) {}
TEndpointContext::~TEndpointContext() = default;

// The remote address stays, because the next request comes from the same caller. With the pointer
// null, `GetPhotoRules` answers the defaults until `SetPhotoRules` is called again.
void TEndpointContext::Clear() {
  FPhotoRules = nullptr;
  FMayWait = true;
  FCallAgain = false;
}

const TPhotoRules& TEndpointContext::GetPhotoRules() const {
  // A function-local static is built once, even when threads race for it, and lives until the
  // process ends, so the returned reference outlasts every context.
  static const TPhotoRules DEFAULTS;
  return FPhotoRules != nullptr ? *FPhotoRules : DEFAULTS;
}

TEndpointHeaders::~TEndpointHeaders() = default;

// The first field that matches wins. A field set to empty text and an absent one look the same to
// the caller; `GetFields` tells them apart.
std::string TEndpointHeaders::GetValue(std::string_view AName) const {
  for (const auto& [Name, Value] : FFields)
    if (rtl::SameText(Name, AName)) return Value;
  return {};
}

void TEndpointHeaders::SetValue(std::string_view AName, std::string_view AValue) {
  for (auto& [Name, Value] : FFields) {
    // Only the value changes, so the field keeps its place in the list and the spelling it was
    // first given.
    if (rtl::SameText(Name, AName)) {
      Value.assign(AValue);
      return;
    }
  }
  FFields.emplace_back(std::string(AName), std::string(AValue));
}

// If the name is there already, the list holds it twice: `GetValue` and `SetValue` then reach only
// the first, while `GetFields` shows both.
void TEndpointHeaders::AddNew(std::string_view AName, std::string_view AValue) {
  FFields.emplace_back(std::string(AName), std::string(AValue));
}

TEndpointParams::~TEndpointParams() = default;

std::string TEndpointParams::GetValue(std::string_view AName) const {
  // A route binds one or two parameters and most targets have no query: walking a few names
  // costs less than hashing the one asked for.
  if (FValues.size() <= SMALL_TABLE) {
    for (const auto& [Name, Value] : FValues)
      if (Name == AName) return Value;
    return std::string();
  }
  // From the fifth name on the hash table is used. Its key type is `std::string`, so the view is
  // copied into one for the lookup.
  auto It = FValues.find(std::string(AName));
  return It == FValues.end() ? std::string() : It->second;
}

void TEndpointParams::SetValue(std::string AName, std::string AValue) {
  // A name set again takes the new value, so the last one given counts and `GetCount` does not
  // grow.
  FValues.insert_or_assign(std::move(AName), std::move(AValue));
}

TEndpointSegments::~TEndpointSegments() = default;

const std::string& TEndpointSegments::Get(int AIndex) const {
  // The sign is tested before the cast below, which would turn -1 into a huge index. With two
  // segments, 0 and 1 pass while -1 and 2 throw.
  if (AIndex < 0 || AIndex >= GetCount())
    throw rtl::EListError("segment index " + std::to_string(AIndex) + " out of range (" +
                          std::to_string(GetCount()) + " segments)");
  return FItems[static_cast<std::size_t>(AIndex)];
}

TEndpointRequestBody::TEndpointRequestBody() = default;
TEndpointRequestBody::~TEndpointRequestBody() = default;

void TEndpointRequestBody::Clear() {
  FStream.Clear();
  FFormLimits = TFormLimits();
}

TEndpointRequest::TEndpointRequest() = default;
TEndpointRequest::~TEndpointRequest() = default;

void TEndpointRequest::Clear() {
  FHeaders.Clear();
  FParams.Clear();
  FQuery.Clear();
  FSegments.Clear();
  FBody.Clear();
  // The type and the text must change together, since `SetMethodString` is bypassed here.
  FMethod = TMethodType::Get;
  FMethodString = "GET";
  FResource.clear();
  FBasePath.clear();
  FServerHost.clear();
}

TEndpointHeaders& TEndpointRequest::GetHeaders() { return FHeaders; }
TEndpointParams& TEndpointRequest::GetParams() { return FParams; }
TEndpointSegments& TEndpointRequest::GetSegments() { return FSegments; }
TEndpointRequestBody& TEndpointRequest::GetBody() { return FBody; }
TMethodType TEndpointRequest::GetMethod() const { return FMethod; }
std::string TEndpointRequest::GetMethodString() const { return FMethodString; }
std::string TEndpointRequest::GetResource() const { return FResource; }
std::string TEndpointRequest::GetBasePath() const { return FBasePath; }
std::string TEndpointRequest::GetServerHost() const { return FServerHost; }

void TEndpointRequest::SetMethodString(std::string AMethod) {
  // The type is read before the text is moved away; in the other order the lookup would no longer
  // have the method's name to compare.
  FMethod = MethodTypeOf(AMethod);
  FMethodString = std::move(AMethod);
}

// The ownership flag travels with the pointer inside the `unique_ptr`, so each stream is released
// by the choice made when it was set.
void TEndpointResponseBody::TStreamRelease::operator()(rtl::TStream* AStream) const {
  if (FOwns) delete AStream;
}

TEndpointResponseBody::TEndpointResponseBody() : FStream(nullptr, TStreamRelease{}) {}
TEndpointResponseBody::~TEndpointResponseBody() = default;

void TEndpointResponseBody::Clear() {
  FStream.reset();
  FJSON = nullptr;
  std::string().swap(FBytes);  // a large text is not kept for the next answer
  FContentType.clear();
  FKind = TKind::None;
}

nlohmann::json& TEndpointResponseBody::GetJSONWriter() {
  // A body that is JSON already is returned as it stands, so repeated calls keep adding to one
  // document. Any other kind is dropped first. Ask for the writer again after `SetBytes`,
  // `SetStream` or `Clear`: writing through an old reference does not make the body JSON again.
  if (FKind != TKind::JSON) SetValue(nlohmann::json());
  return FJSON;
}

void TEndpointResponseBody::SetValue(nlohmann::json AValue) {
  FStream.reset();
  FBytes.clear();
  FJSON = std::move(AValue);
  FContentType = "application/json";
  FKind = TKind::JSON;
}

void TEndpointResponseBody::SetBytes(std::string ABytes, std::string_view AContentType) {
  FStream.reset();
  FJSON = nullptr;
  FBytes = std::move(ABytes);
  FContentType.assign(AContentType);
  FKind = TKind::Bytes;
}

void TEndpointResponseBody::SetStream(rtl::TStream* AStream, std::string_view AContentType,
                                      bool AOwns) {
  // The new stream is owned before anything else can fail, so it is never lost.
  std::unique_ptr<rtl::TStream, TStreamRelease> Next(AStream, TStreamRelease{AOwns});
  FJSON = nullptr;
  FBytes.clear();
  // The move assignment releases the old stream under its own flag and only then takes over the
  // new flag. An owned stream replaced by a borrowed one is therefore still deleted.
  FStream = std::move(Next);
  FContentType.assign(AContentType);
  // A null stream leaves an empty Bytes body that keeps its content type, so the Stream kind
  // always comes with a stream to read.
  FKind = FStream ? TKind::Stream : TKind::Bytes;
}

TEndpointResponse::TEndpointResponse() = default;
TEndpointResponse::~TEndpointResponse() = default;

void TEndpointResponse::Clear() {
  FHeaders.Clear();
  FBody.Clear();
  FStatusCode = 0;
}

TEndpointHeaders& TEndpointResponse::GetHeaders() { return FHeaders; }
TEndpointResponseBody& TEndpointResponse::GetBody() { return FBody; }
void TEndpointResponse::SetStatusCode(int AStatus) { FStatusCode = AStatus; }

// An earlier Location is replaced. A later `SetStatusCode` overrides the 201 but leaves the header
// in place.
void TEndpointResponse::SetCreated(std::string_view ALocation) {
  FStatusCode = 201;
  FHeaders.SetValue("Location", ALocation);
}

// The status travels in the exception; the response's own status, fields and body are left as they
// were.
void TEndpointResponse::RaiseNotFound(std::string AError, std::string ADescription) {
  throw EHostError(404, std::move(AError), std::move(ADescription));
}

void TEndpointResponse::RaiseBadRequest(std::string AError, std::string ADescription) {
  throw EHostError(400, std::move(AError), std::move(ADescription));
}

}  // namespace Host
