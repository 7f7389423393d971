// The authorization decision and its refusals.
#include "http/WriteAuth.h"

#include <array>

#include "http/SignedUrl.h"
#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// The credentials `Authorization: Bearer TOKEN` presents: the token, or nullopt for a field of
// another scheme or none. Scheme names are compared without regard to case.
std::optional<std::string_view> BearerToken(std::string_view AAuthorization) {
  constexpr std::string_view SCHEME = "Bearer";
  if (!rtl::StartsText(AAuthorization, SCHEME)) return std::nullopt;
  std::string_view Rest = AAuthorization.substr(SCHEME.size());
  if (!Rest.empty() && Rest.front() != ' ') return std::nullopt;  // another scheme, "Bearerx"
  while (!Rest.empty() && Rest.front() == ' ') Rest.remove_prefix(1);
  // May be empty: a bare "Bearer" still presents a token, so without a signed URL Authorize
  // answers Forbidden for it, not NoCredentials.
  return Rest;
}

// What a request that presents nothing is told it needs.
std::string NeedText(const TCredentials& ACredentials) {
  if (ACredentials.Keys && ACredentials.Tokens)
    return "this request needs a signed URL or a bearer token";
  return ACredentials.Keys ? "this request needs a signed URL"
                           : "this request needs a bearer token";
}

// Called from the default branch of Authorize, where Valid, Absent and Expired are already dealt
// with, so the default here gets only what neither switch names.
std::string ForbiddenText(const TSignatureCheck& ACheck) {
  switch (ACheck.Verdict) {
    case TSignatureVerdict::Malformed:
      return "the signed URL is malformed: " + ACheck.Problem;
    case TSignatureVerdict::UnknownKey:
      return "the signed URL names a key this host does not hold";
    default:
      return "the signature does not match this method and path";
  }
}

TAuthDecision Refused(TAuthRefusal ARefusal, std::string ADescription) {
  return {ARefusal, std::move(ADescription), std::nullopt};
}

}  // namespace

TAuthNeed NeedOf(const TAuthPolicy& APolicy, bool AWriteAuth, std::string_view AMethod,
                 bool AModuleRoute) {
  // Tested before the method, so ReadSigned has no effect while writes need no credentials.
  if (!AModuleRoute || !AWriteAuth || AMethod == "OPTIONS") return TAuthNeed::Nothing;
  if (AMethod == "GET" || AMethod == "HEAD")
    return APolicy.ReadSigned ? TAuthNeed::Read : TAuthNeed::Nothing;
  return TAuthNeed::Write;
}

TAuthDecision Authorize(const TAuthPolicy& APolicy, const TCredentials& ACredentials,
                        const TAuthRequest& ARequest, std::int64_t ANow) {
  if (NeedOf(APolicy, ACredentials.WriteAuth(), ARequest.Method, ARequest.ModuleRoute) ==
      TAuthNeed::Nothing)
    return {};
  const std::optional<std::string_view> Token = BearerToken(ARequest.Authorization);
  // A held token is accepted before the URL is looked at, so an expired signature or a max beside
  // it does not count: 1001 bytes with a token pass a URL whose max is 1000.
  if (Token && ACredentials.Tokens && ACredentials.Tokens->Holds(*Token)) return {};
  // With no keys and an unsigned target nothing below sets the verdict, so the switch relies on
  // its initial value leading to the Absent case.
  TSignatureCheck Check;
  if (ACredentials.Keys)
    Check = CheckSignature(*ACredentials.Keys, ARequest.Method, ARequest.Target, ANow);
  else if (ParseSignedQuery(ARequest.Target).Signed)
    Check.Verdict = TSignatureVerdict::UnknownKey;  // no key is held at all
  switch (Check.Verdict) {
    case TSignatureVerdict::Valid:
      // The max itself is allowed: with 1000, a length of 1000 goes on and 1001 is refused. A body
      // of undeclared length passes here and carries the max on in BodyLimit.
      if (Check.MaxBytes && ARequest.ContentLength && *ARequest.ContentLength > *Check.MaxBytes)
        return Refused(TAuthRefusal::OverMax, OverMaxDescription(*Check.MaxBytes));
      return {TAuthRefusal::None, {}, Check.MaxBytes};
    case TSignatureVerdict::Absent:
      // A token that reaches this point was not held, or no tokens are configured; either way it
      // was presented, which makes the refusal Forbidden.
      if (!Token) return Refused(TAuthRefusal::NoCredentials, NeedText(ACredentials));
      return Refused(TAuthRefusal::Forbidden, "the bearer token is not valid");
    case TSignatureVerdict::Expired:
      return Refused(TAuthRefusal::Expired, "the signed URL has expired");
    default:
      return Refused(TAuthRefusal::Forbidden, ForbiddenText(Check));
  }
}

std::string OverMaxDescription(std::uint64_t AMaxBytes) {
  return "the request body is longer than the " + std::to_string(AMaxBytes) +
         " bytes the signed URL allows";
}

TRefusal RefusalOf(TAuthDecision ADecision) {
  // Indexed by the numeric value of TAuthRefusal, so the rows must keep the order of that enum:
  // OverMax is 4 and picks BodyTooLarge. A new enumerator needs a row here.
  static constexpr std::array<TRefusalKind, 5> KINDS = {
      TRefusalKind::Forbidden,  // None: no refusal; never asked
      TRefusalKind::Unauthorized, TRefusalKind::Forbidden,
      TRefusalKind::Forbidden,    TRefusalKind::BodyTooLarge,
  };
  return {KINDS[static_cast<std::size_t>(ADecision.Refusal)], std::move(ADecision.Description)};
}

}  // namespace QuarnelHost
