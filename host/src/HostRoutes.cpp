// The host's own routes.
#include "HostRoutes.h"

#include <string_view>

namespace QuarnelHost {

// Answers `/health` from the stopping flag, without the router, and returns nullopt for another
// path so that the caller goes on to routing.
std::optional<TAnswer> HostRoute(const TIncoming& AIncoming, bool AStopping) {
  std::string_view Path = AIncoming.Target;
  // Without a '?', `find` gives npos and the whole target is kept; `/health?x=1` matches,
  // `/health/` does not.
  Path = Path.substr(0, Path.find('?'));
  if (Path != "/health") return std::nullopt;
  if (AIncoming.Method != "GET") {
    TAnswer Answer =
        ErrorAnswer(405, "Method Not Allowed", "/health answers GET only, not " + AIncoming.Method);
    Answer.Response->GetHeaders().SetValue("Allow", "GET");
    return Answer;
  }
  TAnswer Answer;
  Answer.Status = AStopping ? 503 : 200;
  Answer.Response->GetBody().SetValue({{"status", AStopping ? "stopping" : "ok"}});
  Answer.Response->GetHeaders().SetValue("Cache-Control", "no-store");
  return Answer;
}

}  // namespace QuarnelHost
