// Host names, page origins and credentials of a request.
#include "http/Access.h"

#include <algorithm>

#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// A Host value split into its name (an IPv6 literal with its brackets) and its port, empty when
// it has none.
struct THostParts {
  // Both are views into the string that was split and must not outlive it.
  std::string_view Name;
  std::string_view Port;
};

// AHost must not be empty, since front() is called on it. For "[::1]:8080" the search for the
// colon starts at index 5, after the bracket, giving "[::1]" and "8080"; colons inside the
// brackets are thus not taken for the port's. Without a "]", npos + 1 wraps to 0 and the search
// starts at the beginning.
THostParts SplitHost(std::string_view AHost) {
  const std::size_t NameEnd = AHost.front() == '[' ? AHost.find(']') + 1 : 0;
  const std::size_t Colon = AHost.find(':', NameEnd);
  if (Colon == std::string_view::npos) return {AHost, {}};
  return {AHost.substr(0, Colon), AHost.substr(Colon + 1)};
}

bool MayChangeStore(std::string_view AMethod) {
  return AMethod != "GET" && AMethod != "HEAD" && AMethod != "OPTIONS";
}

}  // namespace

bool HostAllowed(const std::vector<std::string>& AAllowed, std::string_view AHost) {
  if (AAllowed.empty()) return true;
  // Also keeps an empty value away from SplitHost.
  if (AHost.empty()) return false;
  const THostParts Asked = SplitHost(AHost);
  return std::any_of(AAllowed.begin(), AAllowed.end(), [&](const std::string& AEntry) {
    const THostParts Listed = SplitHost(AEntry);
    // The entry "localhost" takes "localhost:9000", but "localhost:8080" does not take plain
    // "localhost". Ports are compared as text.
    return rtl::SameText(Listed.Name, Asked.Name) &&
           (Listed.Port.empty() || Listed.Port == Asked.Port);
  });
}

bool OriginMayChange(const TCorsPolicy& ACors, std::string_view AMethod, std::string_view AOrigin) {
  if (ACors.AnyOrigin || ACors.Origins.empty() || AOrigin.empty() || !MayChangeStore(AMethod))
    return true;
  return AOrigin != "null" && CorsAllows(ACors, AOrigin);
}

TAccessDecision DecideAccess(const TAccessPolicy& APolicy, const TCorsPolicy& ACors,
                             const TCredentialStore* ACredentials, const TRequestHead& AHead,
                             TAccessPlace APlace, std::int64_t ANow) {
  // Returned before any check, so the allowed hosts do not apply to the metrics listener.
  if (!APlace.MainListener) return {};
  if (!HostAllowed(APolicy.AllowedHosts, AHead.Host))
    return {TRefusal{TRefusalKind::Misdirected, "this host does not answer for that Host name"},
            std::nullopt};
  if (!OriginMayChange(ACors, AHead.Method, AHead.Origin))
    return {TRefusal{TRefusalKind::CrossOrigin,
                     "pages of this origin may not change what the host stores"},
            std::nullopt};
  // Most requests need nothing, and take no credentials for it.
  if (!ACredentials || NeedOf(APolicy.Auth, ACredentials->WriteAuth(), AHead.Method,
                              APlace.ModuleRoute) == TAuthNeed::Nothing)
    return {};
  // Keeps a request that states no length apart from one that states a length of 0.
  const std::optional<std::uint64_t> Length =
      AHead.HasLength ? std::optional<std::uint64_t>(AHead.Length) : std::nullopt;
  TAuthDecision Decision = Authorize(
      APolicy.Auth, ACredentials->Current(),
      {AHead.Method, AHead.Target, AHead.Authorization, Length, APlace.ModuleRoute}, ANow);
  if (Decision.Refusal != TAuthRefusal::None) return {RefusalOf(std::move(Decision)), std::nullopt};
  return {std::nullopt, Decision.BodyLimit};
}

}  // namespace QuarnelHost
