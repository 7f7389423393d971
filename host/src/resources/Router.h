// The host's route table: the resource classes the loaded modules registered, turned into
// path templates "/<resource>/<suffix>" with one HTTP method each, and the matching of a
// request target against them. Built on the loader's thread before serving starts; matching
// only reads it, so any number of threads may match at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostapi/ResourceTypes.h"

namespace QuarnelHost {

// One segment of a path template: a literal, or a `{name}` parameter.
struct TTemplateSegment {
  std::string Text;  // the literal, or the parameter's name
  bool IsParam = false;
};

// One endpoint reachable under one method and path template.
struct TRoute {
  std::string Method;                    // "GET", from the endpoint's method name
  std::string Resource;                  // first path segment
  std::vector<TTemplateSegment> Suffix;  // the segments below the resource
  const Host::TResourceTypeInfo* Type;   // owned by the module that registered it
  const Host::TEndpointInfo* Endpoint;   // an entry of `Type->Endpoints`
  std::string Owner;                     // the module that registered it, for messages
  // For a route that changes its target (any method but GET and HEAD): the GET endpoint of the
  // same path template, whose answer is the target's current representation; null when the
  // path has none.
  const Host::TResourceTypeInfo* ReaderType = nullptr;
  const Host::TEndpointInfo* Reader = nullptr;

  // "/images/{item}/photo".
  std::string PathText() const;
};

// The outcome of matching one request.
struct TMatch {
  enum class TKind { Found, NotFound, MethodNotAllowed };
  TKind Kind = TKind::NotFound;
  const TRoute* Route = nullptr;                            // when Found
  std::vector<std::pair<std::string, std::string>> Params;  // `{name}` bindings, when Found
  std::vector<std::string> Segments;                        // decoded segments below the resource
  std::string Allow;  // "GET, HEAD, POST, OPTIONS", when MethodNotAllowed
};

// The HTTP method an endpoint method name answers: its first word (the leading capital and
// the lower-case letters after it) in capitals, "GetItemPhoto" -> "GET". Throws
// `rtl::Exception` when the name does not start with such a word.
std::string MethodOfEndpointName(std::string_view AMethodName);

// Splits the path of `ATarget` (origin form "/a/b?q", or absolute form "http://h/a/b") on "/"
// and percent-decodes each segment; "%2F" stays inside its segment and "%00" gives a NUL byte.
// The query is dropped. Throws `rtl::EMalformedInput` on an invalid escape or a target that is
// not a path.
std::vector<std::string> DecodePathSegments(std::string_view ATarget);

// The fields of `ATarget`'s query, in order: each "name=value" between "&", percent-decoded
// ("+" stays a plus), a field without "=" with an empty value. Throws `rtl::EMalformedInput` on
// an invalid escape.
std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view ATarget);

class TRouter {
 public:
  // Adds a route for every endpoint of `AType`, registered by the module `AOwner`, and links
  // every route that changes its target to the GET route of its path template. Throws
  // `rtl::Exception` naming the route when an endpoint's name has no method word, a template
  // is malformed, or a route with the same method and path shape exists already; nothing of
  // `AType` is added then. `AType` must outlive the router.
  void Add(const Host::TResourceTypeInfo& AType, const std::string& AOwner);

  // Leaves out every route of `AMethod` ("DELETE"), as if no module had declared one: its paths
  // answer it 405 (or 404 where nothing else serves them) and no Allow text names it. For a
  // method the host serves only under a setting; call it before serving starts.
  void Withhold(std::string_view AMethod);

  // Matches a request; HEAD finds the GET route of a path that has no HEAD route of its own.
  // Throws `rtl::EMalformedInput` when the target's path cannot be decoded.
  TMatch Match(std::string_view AMethod, std::string_view ATarget) const;

  // Every method the routes serve, as an Allow text ("GET, HEAD, POST, OPTIONS").
  std::string AllowAll() const;

  const std::vector<TRoute>& Routes() const { return FRoutes; }

 private:
  std::vector<TRoute> FRoutes;
};

}  // namespace QuarnelHost
