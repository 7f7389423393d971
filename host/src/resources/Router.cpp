// Route table and path matching.
#include "resources/Router.h"

#include <algorithm>

#include "rtl/SysUtils.h"

namespace QuarnelHost {

namespace {

// Calls `AVisit` with each part of `AText` between the separators "/", in order.
template <class TVisit>
void ForEachSegment(std::string_view AText, TVisit&& AVisit) {
  // Text with N separators gives N + 1 visits, so empty text still gives one empty part, and "a/"
  // gives "a" and then "". Callers that want no parts for empty text must return before calling.
  for (;;) {
    const std::size_t At = AText.find('/');
    AVisit(AText.substr(0, At));
    if (At == std::string_view::npos) return;
    AText.remove_prefix(At + 1);
  }
}

// Decodes in one pass and never looks at its own output again: "%2541" becomes "%41", not "A".
// Callers split on their separators first, so a decoded "/", "&" or "=" is plain data.
std::string PercentDecode(std::string_view ASegment) {
  // Most segments have no escape at all; the text between escapes is taken as a whole.
  if (ASegment.find('%') == std::string_view::npos) return std::string(ASegment);
  std::string Out;
  for (std::size_t At; (At = ASegment.find('%')) != std::string_view::npos;) {
    // An escape cut off by the end of the segment counts as a bad digit, so "%2" throws just as
    // "%zz" does.
    int High = At + 1 < ASegment.size() ? rtl::HexDigitValue(ASegment[At + 1]) : -1;
    int Low = At + 2 < ASegment.size() ? rtl::HexDigitValue(ASegment[At + 2]) : -1;
    if (High < 0 || Low < 0)
      throw rtl::EMalformedInput("the request path holds an invalid percent-escape");
    if (Out.empty()) Out.reserve(ASegment.size());
    // For "a%2Fb" this appends "a" and then 2 * 16 + 15 = 47, which is "/"; the text left to scan
    // is "b".
    Out.append(ASegment.substr(0, At)) += static_cast<char>(High * 16 + Low);
    ASegment.remove_prefix(At + 3);
  }
  return Out.append(ASegment);
}

// Turns a declared suffix into segments: "{item}/photo" gives the parameter "item" and the literal
// "photo". `ARoute` serves only the error messages.
std::vector<TTemplateSegment> ParseSuffix(std::string_view ASuffix, const std::string& ARoute) {
  std::vector<TTemplateSegment> Segments;
  // One leading "/" is optional, so "/x" and "x" declare the same template. A second one would
  // leave an empty segment, which is refused below.
  if (!ASuffix.empty() && ASuffix.front() == '/') ASuffix.remove_prefix(1);
  // An empty suffix means the resource path itself. Without this return the split would give one
  // empty part, and that would throw.
  if (ASuffix.empty()) return Segments;
  ForEachSegment(ASuffix, [&](std::string_view Part) {
    // The size must exceed 2 so that "{}" does not count as a parameter; it falls through as a
    // literal and is refused for its braces.
    bool IsParam = Part.size() > 2 && Part.front() == '{' && Part.back() == '}';
    std::string_view Text = IsParam ? Part.substr(1, Part.size() - 2) : Part;
    // Braces may only enclose a whole segment: "{a" and "{a}.jpg" are both refused, as is the
    // empty segment of "x/" or "x//y".
    if (Text.empty() || Text.find_first_of("{}") != std::string_view::npos)
      throw rtl::Exception("route " + ARoute + ": malformed path template segment '" +
                           std::string(Part) + "'");
    // Bindings are a list of name and value pairs, so a repeated name would give two entries that
    // can't be told apart.
    if (IsParam && std::any_of(Segments.begin(), Segments.end(), [&](const TTemplateSegment& S) {
          return S.IsParam && S.Text == Text;
        }))
      throw rtl::Exception("route " + ARoute + ": parameter {" + std::string(Text) +
                           "} appears twice");
    Segments.push_back({std::string(Text), IsParam});
  });
  return Segments;
}

// Two routes have the same shape when they would match exactly the same requests. Parameter names
// don't count, so "{id}/photo" equals "{item}/photo", but "latest/photo" differs from both and may
// stand beside them.
bool SameShape(const TRoute& A, const TRoute& B) {
  return A.Method == B.Method && A.Resource == B.Resource &&
         std::equal(A.Suffix.begin(), A.Suffix.end(), B.Suffix.begin(), B.Suffix.end(),
                    [](const TTemplateSegment& X, const TTemplateSegment& Y) {
                      return X.IsParam == Y.IsParam && (X.IsParam || X.Text == Y.Text);
                    });
}

// Whether `ARoute`'s path fits `ASegments`; the number of literal segments it matched, or -1.
int PathScore(const TRoute& ARoute, const std::vector<std::string>& ASegments) {
  // The resource takes the first segment, hence the + 1. "/images/" decodes to "images" and "", so
  // it does not fit a route with an empty suffix.
  if (ASegments.size() != ARoute.Suffix.size() + 1 || ASegments[0] != ARoute.Resource) return -1;
  int Literals = 0;
  for (std::size_t I = 0; I < ARoute.Suffix.size(); ++I) {
    const TTemplateSegment& S = ARoute.Suffix[I];
    // A parameter takes whatever segment stands in its place, an empty one included, and adds
    // nothing to the score. For "/images/latest/photo" the template "latest/photo" scores 2 and
    // "{item}/photo" scores 1.
    if (S.IsParam) continue;
    if (S.Text != ASegments[I + 1]) return -1;
    ++Literals;
  }
  return Literals;
}

// The Allow text of a path served under `AMethods`: HEAD wherever GET is (the host answers it
// with the GET endpoint), and OPTIONS, which the host answers on every path it knows.
std::string AllowText(std::vector<std::string> AMethods) {
  auto Has = [&](std::string_view M) {
    return std::find(AMethods.begin(), AMethods.end(), M) != AMethods.end();
  };
  // HEAD goes directly after GET, so GET and POST become "GET, HEAD, POST, OPTIONS". A HEAD route
  // of its own keeps its place in the list.
  if (Has("GET") && !Has("HEAD"))
    AMethods.insert(std::find(AMethods.begin(), AMethods.end(), "GET") + 1, "HEAD");
  if (!Has("OPTIONS")) AMethods.push_back("OPTIONS");
  std::string Text;
  for (const std::string& M : AMethods) Text += (Text.empty() ? "" : ", ") + M;
  return Text;
}

}  // namespace

std::string TRoute::PathText() const {
  std::string Text = "/" + Resource;
  for (const TTemplateSegment& S : Suffix) Text += S.IsParam ? "/{" + S.Text + "}" : "/" + S.Text;
  return Text;
}

// Takes the word by its letters alone, with no list of known methods: "FetchAll" would give
// "FETCH".
std::string MethodOfEndpointName(std::string_view AMethodName) {
  // The scan starts at the second letter and stops at the next capital: "GetItemPhoto" ends at 3.
  // "GET" stops at once with 1 and is refused for lacking a lower-case letter.
  std::size_t End = 1;
  while (End < AMethodName.size() && AMethodName[End] >= 'a' && AMethodName[End] <= 'z') ++End;
  // The empty test comes first because the tests after it read the first character.
  if (AMethodName.empty() || AMethodName[0] < 'A' || AMethodName[0] > 'Z' || End < 2)
    throw rtl::Exception("endpoint method '" + std::string(AMethodName) +
                         "' does not start with an HTTP method word such as Get or Post");
  std::string Method(AMethodName.substr(0, End));
  for (char& C : Method) C = rtl::UpperCaseChar(C);
  return Method;
}

std::vector<std::string> DecodePathSegments(std::string_view ATarget) {
  // The absolute form; nearly every request has the origin form, which starts with "/".
  if (!ATarget.starts_with('/')) {
    for (std::string_view Scheme : {"http://", "https://"}) {
      if (rtl::StartsText(ATarget, Scheme)) {
        std::size_t PathStart = ATarget.find('/', Scheme.size());
        ATarget = PathStart == std::string_view::npos ? "/" : ATarget.substr(PathStart);
        break;
      }
    }
  }
  // The path ends at the query or the fragment (one pass, where find_first_of would search "?#"
  // for every byte).
  const auto PathEnd =
      std::find_if(ATarget.begin(), ATarget.end(), [](char C) { return C == '?' || C == '#'; });
  ATarget = std::string_view(ATarget.begin(), PathEnd);
  if (ATarget.empty() || ATarget.front() != '/')
    throw rtl::EMalformedInput("the request target is not a path");
  // Without the leading "/" the first part is the resource. The target "/" leaves empty text,
  // which gives one empty segment rather than none.
  ATarget.remove_prefix(1);
  std::vector<std::string> Segments;
  Segments.reserve(static_cast<std::size_t>(std::count(ATarget.begin(), ATarget.end(), '/')) + 1);
  // The split comes before the decoding, so an encoded "/" can't create a new segment and shift
  // the others.
  ForEachSegment(ATarget, [&](std::string_view Part) { Segments.push_back(PercentDecode(Part)); });
  return Segments;
}

std::vector<std::pair<std::string, std::string>> DecodeQuery(std::string_view ATarget) {
  std::vector<std::pair<std::string, std::string>> Fields;
  const std::size_t Start = ATarget.find('?');
  if (Start == std::string_view::npos) return Fields;
  std::string_view Query = ATarget.substr(Start + 1);
  Query = Query.substr(0, Query.find('#'));
  while (!Query.empty()) {
    const std::string_view Field = Query.substr(0, Query.find('&'));
    // The last field has no "&" behind it: for "a=1" the field's size + 1 is 4 but only 3
    // characters are left, so the minimum keeps the removal within the text.
    Query.remove_prefix(std::min(Query.size(), Field.size() + 1));
    // Skips the gap in "a=1&&b=2" and a leading "&"; neither yields a field.
    if (Field.empty()) continue;
    // Only the first "=" separates, so "a=b=c" has the name "a" and the value "b=c".
    const std::size_t Equals = Field.find('=');
    Fields.emplace_back(
        PercentDecode(Field.substr(0, Equals)),
        Equals == std::string_view::npos ? std::string() : PercentDecode(Field.substr(Equals + 1)));
  }
  return Fields;
}

// Works in two stages: routes are built and checked in `Added`, and `FRoutes` changes only once
// all of them have passed, so a throw halfway leaves the table as it was.
void TRouter::Add(const Host::TResourceTypeInfo& AType, const std::string& AOwner) {
  const std::string ClassName = AType.ClassName ? AType.ClassName : "";
  const std::string Resource = AType.Name.Name ? AType.Name.Name : "";
  // The resource is compared as one literal segment, so a name with "/" could never equal the
  // single segment it is matched with unless the request encoded the slash, and braces would not
  // make it a parameter.
  if (Resource.empty() || Resource.find_first_of("/{}") != std::string::npos)
    throw rtl::Exception("resource class " + ClassName + " has an invalid resource name '" +
                         Resource + "'");
  std::vector<TRoute> Added;
  for (std::size_t I = 0; I < AType.EndpointCount; ++I) {
    const Host::TEndpointInfo& E = AType.Endpoints[I];
    const std::string MethodName = E.MethodName ? E.MethodName : "";
    const std::string Where = ClassName + "." + MethodName;
    TRoute Route{MethodOfEndpointName(MethodName),
                 Resource,
                 ParseSuffix(E.Suffix.Suffix ? E.Suffix.Suffix : "", Where),
                 &AType,
                 &E,
                 AOwner};
    // Run against the table and then against `Added`, since the routes of this class are not in
    // the table yet. Both checks must come before `Route` is moved away.
    auto Clash = [&](const TRoute& Other) { return SameShape(Other, Route); };
    if (auto It = std::find_if(FRoutes.begin(), FRoutes.end(), Clash); It != FRoutes.end())
      throw rtl::Exception("route " + Route.Method + " " + Route.PathText() + " of " + Where +
                           " is already served by " + It->Type->ClassName + "." +
                           It->Endpoint->MethodName + " of " + It->Owner);
    if (auto It = std::find_if(Added.begin(), Added.end(), Clash); It != Added.end())
      throw rtl::Exception("route " + Route.Method + " " + Route.PathText() + " of " + Where +
                           " is declared twice by " + ClassName);
    Added.push_back(std::move(Route));
  }
  std::move(Added.begin(), Added.end(), std::back_inserter(FRoutes));
  // Goes over the whole table, not just the new routes, because a GET added now may be the reader
  // of a route that an earlier class registered.
  for (TRoute& Changing : FRoutes) {
    if (Changing.Method == "GET" || Changing.Method == "HEAD") continue;
    auto Reads = [&](const TRoute& Other) {
      return Other.Method == "GET" && Other.Resource == Changing.Resource &&
             std::equal(Other.Suffix.begin(), Other.Suffix.end(), Changing.Suffix.begin(),
                        Changing.Suffix.end(),
                        [](const TTemplateSegment& X, const TTemplateSegment& Y) {
                          // Stricter than `SameShape`: parameter names must agree too, so a PUT on
                          // "{id}/photo" is not linked to a GET on "{item}/photo".
                          return X.IsParam == Y.IsParam && X.Text == Y.Text;
                        });
    };
    if (auto It = std::find_if(FRoutes.begin(), FRoutes.end(), Reads); It != FRoutes.end()) {
      Changing.ReaderType = It->Type;
      Changing.Reader = It->Endpoint;
    }
  }
}

// Erasing shifts the routes, so a `TMatch` obtained before holds a `Route` pointer that can no
// longer be used. Reader links survive because they point at the module's records, not at table
// entries. The method is not remembered: a later `Add` can bring it back.
void TRouter::Withhold(std::string_view AMethod) {
  FRoutes.erase(std::remove_if(FRoutes.begin(), FRoutes.end(),
                               [&](const TRoute& ARoute) { return ARoute.Method == AMethod; }),
                FRoutes.end());
}

// `Route` in the result points into the table and stays valid only until the table changes.
TMatch TRouter::Match(std::string_view AMethod, std::string_view ATarget) const {
  TMatch Result;
  std::vector<std::string> Segments = DecodePathSegments(ATarget);
  // The best GET is tracked alongside the best route of the method, so the fallback for HEAD needs
  // no second pass.
  int BestScore = -1, BestGetScore = -1;
  const TRoute* BestGet = nullptr;
  for (const TRoute& Route : FRoutes) {
    int Score = PathScore(Route, Segments);
    if (Score < 0) continue;
    // Because only a higher score replaces the choice, the route added first wins a tie: "{a}/x"
    // and "y/{b}" both score 1 for "y/x".
    if (Route.Method == AMethod && Score > BestScore) {
      BestScore = Score;
      Result.Route = &Route;
    }
    if (Route.Method == "GET" && Score > BestGetScore) {
      BestGetScore = Score;
      BestGet = &Route;
    }
  }
  // A fitting HEAD route wins here even when a GET route matches more literals.
  if (!Result.Route && AMethod == "HEAD") Result.Route = BestGet;
  if (Result.Route) {
    Result.Kind = TMatch::TKind::Found;
    for (std::size_t I = 0; I < Result.Route->Suffix.size(); ++I)
      if (Result.Route->Suffix[I].IsParam)
        Result.Params.emplace_back(Result.Route->Suffix[I].Text, Segments[I + 1]);
    // The resource is dropped only after the bindings are copied, since those read the segments at
    // I + 1.
    Segments.erase(Segments.begin());
    Result.Segments = std::move(Segments);
    return Result;
  }
  // No route takes the method: the methods the path is served under, for the 405 or OPTIONS.
  std::vector<std::string> Allowed;
  for (const TRoute& Route : FRoutes)
    if (PathScore(Route, Segments) >= 0 &&
        std::find(Allowed.begin(), Allowed.end(), Route.Method) == Allowed.end())
      Allowed.push_back(Route.Method);
  // With no fitting route at all the result keeps its initial kind, `NotFound`.
  if (!Allowed.empty()) {
    Result.Kind = TMatch::TKind::MethodNotAllowed;
    Result.Allow = AllowText(std::move(Allowed));
  }
  return Result;
}

// Methods stand in the order their first route was added. An empty table gives just "OPTIONS".
std::string TRouter::AllowAll() const {
  std::vector<std::string> Methods;
  for (const TRoute& Route : FRoutes)
    if (std::find(Methods.begin(), Methods.end(), Route.Method) == Methods.end())
      Methods.push_back(Route.Method);
  return AllowText(std::move(Methods));
}

}  // namespace QuarnelHost
