// The request and response objects the host lends to an endpoint for one call. The host owns
// them and everything reached through them; an endpoint keeps none after it returns. One call
// uses them on one thread; distinct requests share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hostapi/Export.h"
#include "rtl/Classes.h"
#include "rtl/Hash.h"

namespace Host {

enum class TMethodType { Get, Put, Post, Delete, Patch, Head, Options, Other };

// What the host's command line says of the photos a resource stores (--check-jpeg,
// --max-pixels, --strip-metadata, --widths, --thumbnail-quality): all off by default, so that
// a photo is stored exactly as it came. The host keeps one record for every call.
struct TPhotoRules {
  bool CheckJpeg = false;                // an upload's "photo" must be a JPEG, else 415
  std::uint64_t MaxPixels = 50'000'000;  // the largest width x height the check takes
  bool StripMetadata = false;            // store the photo without its personal metadata
  std::vector<int> Widths;               // thumbnail widths, ascending, each at least 1
  int ThumbnailQuality = 82;             // JPEG quality of the thumbnails, 1 to 100
};

// The host's context of one endpoint call: who called, the host's photo rules, and whether
// the call runs where it may wait.
class HOSTAPI_API TEndpointContext : public rtl::TObject {
 public:
  explicit TEndpointContext(std::string ARemoteAddress = {});
  ~TEndpointContext() override;
  const std::string& GetRemoteAddress() const { return FRemoteAddress; }

  // The host's photo rules: the defaults above unless the host lent its own.
  const TPhotoRules& GetPhotoRules() const;
  // Lends `ARules`, which the host keeps alive for as long as the context.
  void SetPhotoRules(const TPhotoRules& ARules) { FPhotoRules = &ARules; }

  // Whether the call may wait on the disk or the processor (it runs on the save pool); false
  // on an event loop, where a call that would wait asks to be called again instead.
  bool GetMayWait() const { return FMayWait; }
  void SetMayWait(bool AMayWait) { FMayWait = AMayWait; }
  // Called by an endpoint that may not wait and would: the host then ignores what the call
  // answered and calls the endpoint again, with a fresh response, where it may wait.
  void CallAgainWhereItMayWait() { FCallAgain = true; }
  // Whether the last call asked that; reading it clears it.
  bool TakeCallAgain() { return std::exchange(FCallAgain, false); }
  // Readies the context for the next request of the same caller: the call may wait and has
  // asked nothing, and the host's own rules are lent anew.
  void Clear();

 private:
  std::string FRemoteAddress;
  const TPhotoRules* FPhotoRules = nullptr;
  bool FMayWait = true;
  bool FCallAgain = false;
};

// Header fields by name; names compared without regard to ASCII case.
class HOSTAPI_API TEndpointHeaders : public rtl::TObject {
 public:
  ~TEndpointHeaders() override;
  // The value of `AName`, or empty text when absent.
  std::string GetValue(std::string_view AName) const;
  // Sets `AName` to `AValue`, replacing an earlier value.
  void SetValue(std::string_view AName, std::string_view AValue);
  // Appends the field `AName` without looking for an earlier one: for a caller that knows the
  // name is not there yet (the host filling in a request's header, one field per name).
  void AddNew(std::string_view AName, std::string_view AValue);
  // All fields, in the order they were first set.
  const std::vector<std::pair<std::string, std::string>>& GetFields() const { return FFields; }
  // Removes every field; the room of the list is kept for the next fields.
  void Clear() { FFields.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> FFields;
};

// Request parameters (the `{name}` segments of the matched route), by exact name.
class HOSTAPI_API TEndpointParams : public rtl::TObject {
 public:
  ~TEndpointParams() override;
  // The value of `AName`, or empty text when absent.
  std::string GetValue(std::string_view AName) const;
  void SetValue(std::string AName, std::string AValue);
  int GetCount() const { return static_cast<int>(FValues.size()); }
  // Removes every parameter; the table keeps its buckets for the next ones.
  void Clear() { FValues.clear(); }

 private:
  // Up to this many names are looked up by walking them.
  static constexpr std::size_t SMALL_TABLE = 4;
  // Keyed like every table of names in the contract, whoever chose the names.
  std::unordered_map<std::string, std::string, rtl::TTextHash> FValues;
};

// The decoded path segments of the request below the resource.
class HOSTAPI_API TEndpointSegments : public rtl::TObject {
 public:
  ~TEndpointSegments() override;
  int GetCount() const { return static_cast<int>(FItems.size()); }
  const std::string& Get(int AIndex) const;
  // Replaces every segment with `ASegments`: the host fills in a request's segments at once.
  void Assign(std::vector<std::string> ASegments) { FItems = std::move(ASegments); }
  void Clear() { FItems.clear(); }

 private:
  std::vector<std::string> FItems;
};

// How much of a multipart/form-data body the host lets an endpoint take. An endpoint that
// decodes a form stops at these and raises `rtl::ELimitExceeded`, which the host answers 413.
struct TFormLimits {
  std::size_t MaxParts = 1000;                // parts in one body
  std::size_t MaxPartHeaderLines = 100;       // lines in one part's header block
  std::size_t MaxPartHeaderBytes = 8 * 1024;  // bytes of one part's header block
};

// The request body, held whole in one memory stream, and the limits for decoding it.
class HOSTAPI_API TEndpointRequestBody : public rtl::TObject {
 public:
  TEndpointRequestBody();
  ~TEndpointRequestBody() override;
  // The body stream, positioned at its first byte when the endpoint is called; owned by the
  // request.
  rtl::TMemoryStream& GetStream() { return FStream; }
  // The host's limits for the body as a form: the defaults above unless the host set others.
  const TFormLimits& GetFormLimits() const { return FFormLimits; }
  void SetFormLimits(const TFormLimits& ALimits) { FFormLimits = ALimits; }
  // Frees the body's memory and restores the default limits.
  void Clear();

 private:
  rtl::TMemoryStream FStream;
  TFormLimits FFormLimits;
};

class HOSTAPI_API TEndpointRequest : public rtl::TObject {
 public:
  TEndpointRequest();
  ~TEndpointRequest() override;

  virtual TEndpointHeaders& GetHeaders();
  virtual TEndpointParams& GetParams();
  // The fields of the target's query ("?width=320"), percent-decoded; of a name given twice,
  // the last.
  TEndpointParams& GetQuery() { return FQuery; }
  virtual TEndpointSegments& GetSegments();
  virtual TEndpointRequestBody& GetBody();
  virtual TMethodType GetMethod() const;
  virtual std::string GetMethodString() const;
  virtual std::string GetResource() const;
  virtual std::string GetBasePath() const;
  virtual std::string GetServerHost() const;

  // Filled by the host before the call.
  void SetMethodString(std::string AMethod);
  void SetResource(std::string AResource) { FResource = std::move(AResource); }
  void SetBasePath(std::string ABasePath) { FBasePath = std::move(ABasePath); }
  void SetServerHost(std::string AServerHost) { FServerHost = std::move(AServerHost); }
  // Empties the request for the next one on the same connection, as a new request would be,
  // the body's memory freed; the lists and tables keep their room.
  void Clear();

 private:
  TEndpointHeaders FHeaders;
  TEndpointParams FParams;
  TEndpointParams FQuery;
  TEndpointSegments FSegments;
  TEndpointRequestBody FBody;
  TMethodType FMethod = TMethodType::Get;
  std::string FMethodString = "GET";
  std::string FResource;
  std::string FBasePath;
  std::string FServerHost;
};

// What the response sends: nothing, a JSON value, bytes, or a stream.
class HOSTAPI_API TEndpointResponseBody : public rtl::TObject {
 public:
  enum class TKind { None, JSON, Bytes, Stream };

  TEndpointResponseBody();
  ~TEndpointResponseBody() override;

  // The JSON document the response sends as "application/json"; writing into it makes it the
  // body.
  virtual nlohmann::json& GetJSONWriter();
  // Makes `AValue` the body, sent as "application/json".
  virtual void SetValue(nlohmann::json AValue);
  // Makes `ABytes` the body, sent with `AContentType`.
  virtual void SetBytes(std::string ABytes, std::string_view AContentType);
  // Makes the content of `AStream`, from its position to its end, the body, sent with
  // `AContentType`. With `AOwns` the body takes ownership of `AStream` and frees it after
  // sending (or when replaced); without it the caller keeps the stream alive until then.
  virtual void SetStream(rtl::TStream* AStream, std::string_view AContentType, bool AOwns);

  // Makes the body nothing again, freeing a stream it owns and the memory of its text.
  void Clear();

  // Read by the host when the endpoint has returned.
  TKind GetKind() const { return FKind; }
  const std::string& GetContentType() const { return FContentType; }
  const nlohmann::json& GetJSON() const { return FJSON; }
  const std::string& GetBytes() const { return FBytes; }
  rtl::TStream* GetStreamPtr() const { return FStream.get(); }

 private:
  struct TStreamRelease {
    bool FOwns = true;
    void operator()(rtl::TStream* AStream) const;
  };
  TKind FKind = TKind::None;
  std::string FContentType;
  nlohmann::json FJSON;
  std::string FBytes;
  std::unique_ptr<rtl::TStream, TStreamRelease> FStream;
};

class HOSTAPI_API TEndpointResponse : public rtl::TObject {
 public:
  TEndpointResponse();
  ~TEndpointResponse() override;

  virtual TEndpointHeaders& GetHeaders();
  virtual TEndpointResponseBody& GetBody();
  virtual void SetStatusCode(int AStatus);
  // Marks the answer 201 Created with `ALocation` as its Location header.
  virtual void SetCreated(std::string_view ALocation);

  // Ends the request with 404 and the two texts; never returns.
  [[noreturn]] void RaiseNotFound(std::string AError, std::string ADescription);
  // Ends the request with 400 and the two texts; never returns.
  [[noreturn]] void RaiseBadRequest(std::string AError, std::string ADescription);

  // The status set by the endpoint, or 0 for the host's default.
  int GetStatusCode() const { return FStatusCode; }
  // Empties the response for the host's next call, as a new response would be: no field, no
  // body (a stream it owns is freed), no status.
  void Clear();

 private:
  TEndpointHeaders FHeaders;
  TEndpointResponseBody FBody;
  int FStatusCode = 0;
};

}  // namespace Host
