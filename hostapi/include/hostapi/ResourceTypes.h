// Resource registration: the type-information descriptor a module builds for each resource
// class (its routing declarations and a factory), and `RegisterResource`, through which the
// module hands it to the host. The host installs a registrar before it initializes a module;
// registration runs on the loader's thread only.
//
//   const Host::TEndpointInfo ENDPOINTS[] = {
//       Host::Endpoint<&TPhotos::GetItemPhoto>("GetItemPhoto", "{item}/photo")};
//   const Host::TResourceTypeInfo INFO =
//       Host::ResourceType<TPhotos>("TPhotos", "photos", ENDPOINTS);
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

// One endpoint method. The first word of `MethodName` is the HTTP method it answers.
struct TEndpointInfo {
  const char* MethodName;
  ResourceSuffixAttribute Suffix;
  void (*Invoke)(rtl::TObject& AInstance, TEndpointContext& AContext, TEndpointRequest& ARequest,
                 TEndpointResponse& AResponse);
};

// The type information of a resource class.
struct TResourceTypeInfo {
  const char* ClassName;
  ResourceNameAttribute Name;
  // Creates an instance with the inherited constructor taking an owner.
  std::unique_ptr<rtl::TObject> (*Create)(rtl::TComponent* AOwner);
  const TEndpointInfo* Endpoints;
  std::size_t EndpointCount;
};

template <class TMethod>
struct MethodClass;
template <class C>
struct MethodClass<void (C::*)(TEndpointContext&, TEndpointRequest&, TEndpointResponse&)> {
  using Type = C;
};

// Builds the entry of the endpoint method `AMethod`, a member of the resource class.
template <auto AMethod>
constexpr TEndpointInfo Endpoint(const char* AMethodName, const char* ASuffix) {
  using C = typename MethodClass<decltype(AMethod)>::Type;
  auto Invoke = [](rtl::TObject& AInstance, TEndpointContext& AContext, TEndpointRequest& ARequest,
                   TEndpointResponse& AResponse) {
    (dynamic_cast<C&>(AInstance).*AMethod)(AContext, ARequest, AResponse);
  };
  return TEndpointInfo{AMethodName, ResourceSuffixAttribute{ASuffix}, Invoke};
}

// Builds the type information of resource class `C`, whose constructor takes an owner.
template <class C, std::size_t N>
constexpr TResourceTypeInfo ResourceType(const char* AClassName, const char* AResourceName,
                                         const TEndpointInfo (&AEndpoints)[N]) {
  auto Create = [](rtl::TComponent* AOwner) -> std::unique_ptr<rtl::TObject> {
    return std::make_unique<C>(AOwner);
  };
  return TResourceTypeInfo{AClassName, ResourceNameAttribute{AResourceName}, Create, AEndpoints, N};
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
