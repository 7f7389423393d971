// Resource registration: the type-information descriptor a module builds for each resource
// class (its routing declarations and a factory), and `RegisterResource`, through which the
// module hands it to the host. The host installs a registrar before it initializes a module;
// registration runs on the loader's thread only.
//
//   const Host::TEndpointInfo ENDPOINTS[] = {
//       Host::Endpoint<&TPhotos::PostItemPhoto>("PostItemPhoto", "{item}/photo", &CheckItem)};
//   const Host::TResourceTypeInfo INFO =
//       Host::ResourceType<TPhotos>("TPhotos", "photos", ENDPOINTS, "/var/lib/photos");
//   Host::RegisterResource(INFO);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "hostapi/Export.h"
#include "hostapi/ResourceAPI.h"
#include "rtl/Classes.h"

namespace Host {

// The resource name a class answers under (first path segment).
struct ResourceNameAttribute {
  const char* Name;
};

// The path template of an endpoint below the resource; `{name}` segments bind parameters.
struct ResourceSuffixAttribute {
  const char* Suffix;
};

// Checks a request's path parameters before its body arrives, raising what the endpoint raises
// for parameters it refuses (the host's bad-request error), so that a client waiting for
// "100 Continue" is answered instead. It sees the parameters, segments and headers, not the
// body, touches no disk and returns when the endpoint would go on; any thread may call it.
using TParamsCheck = void (*)(TEndpointRequest& ARequest, TEndpointResponse& AResponse);

// One endpoint method. The first word of `MethodName` is the HTTP method it answers.
struct TEndpointInfo {
  const char* MethodName;
  ResourceSuffixAttribute Suffix;
  void (*Invoke)(rtl::TObject& AInstance, TEndpointContext& AContext, TEndpointRequest& ARequest,
                 TEndpointResponse& AResponse);
  TParamsCheck CheckParams = nullptr;  // null: nothing is checked before the body
};

// The type information of a resource class.
struct TResourceTypeInfo {
  const char* ClassName;
  ResourceNameAttribute Name;
  // Creates an instance with the inherited constructor taking an owner.
  std::unique_ptr<rtl::TObject> (*Create)(rtl::TComponent* AOwner);
  const TEndpointInfo* Endpoints;
  std::size_t EndpointCount;
  // The directory the class's endpoints write their files to, whose file system the host keeps
  // from filling up (it refuses uploads that would leave too little free); null when they write
  // no files.
  const char* StoreDirectory = nullptr;
};

template <class TMethod>
struct MethodClass;
template <class C>
struct MethodClass<void (C::*)(TEndpointContext&, TEndpointRequest&, TEndpointResponse&)> {
  using Type = C;
};

// Builds the entry of the endpoint method `AMethod`, a member of the resource class, whose
// parameters `ACheckParams` checks before the body when it is not null.
template <auto AMethod>
constexpr TEndpointInfo Endpoint(const char* AMethodName, const char* ASuffix,
                                 TParamsCheck ACheckParams = nullptr) {
  using C = typename MethodClass<decltype(AMethod)>::Type;
  auto Invoke = [](rtl::TObject& AInstance, TEndpointContext& AContext, TEndpointRequest& ARequest,
                   TEndpointResponse& AResponse) {
    (dynamic_cast<C&>(AInstance).*AMethod)(AContext, ARequest, AResponse);
  };
  return TEndpointInfo{AMethodName, ResourceSuffixAttribute{ASuffix}, Invoke, ACheckParams};
}

// Builds the type information of resource class `C`, whose constructor takes an owner and whose
// endpoints write to `AStoreDirectory` (null: no files).
template <class C, std::size_t N>
constexpr TResourceTypeInfo ResourceType(const char* AClassName, const char* AResourceName,
                                         const TEndpointInfo (&AEndpoints)[N],
                                         const char* AStoreDirectory = nullptr) {
  auto Create = [](rtl::TComponent* AOwner) -> std::unique_ptr<rtl::TObject> {
    return std::make_unique<C>(AOwner);
  };
  return TResourceTypeInfo{
      AClassName, ResourceNameAttribute{AResourceName}, Create, AEndpoints, N, AStoreDirectory};
}

// Hands the type information of a resource class to the host, which keeps it (the descriptor
// must outlive the module's load) and routes to its endpoints from then on. Throws
// `rtl::Exception` when no host accepts registrations, and whatever the host's registrar throws.
HOSTAPI_API void RegisterResource(const TResourceTypeInfo& ATypeInfo);

// What the host does with a registration.
using TResourceRegistrar = std::function<void(const TResourceTypeInfo&)>;

// Installs the host's registrar (an empty function removes it); returns the one it replaces.
HOSTAPI_API TResourceRegistrar SetResourceRegistrar(TResourceRegistrar ARegistrar);

}  // namespace Host
