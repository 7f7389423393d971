// The received request.
#include "http/Incoming.h"

#include "telemetry/LogText.h"

namespace QuarnelHost {

std::string Where(const TIncoming& AIncoming) {
  return EscapeForLog(AIncoming.Head.Method) + " " + EscapeForLog(AIncoming.Head.LoggedTarget());
}

}  // namespace QuarnelHost
