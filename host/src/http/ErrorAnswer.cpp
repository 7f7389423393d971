// Error answers.
#include "http/ErrorAnswer.h"

#include <spdlog/spdlog.h>

#include "hostapi/Services.h"
#include "http/Refusals.h"
#include "rtl/SysUtils.h"
#include "telemetry/LogText.h"

namespace QuarnelHost {

TAnswer ErrorAnswer(int AStatus, std::string_view AError, std::string_view ADescription) {
  TAnswer Answer;
  Answer.Status = AStatus;
  Answer.Response->GetBody().SetValue({{"error", AError}, {"description", ADescription}});
  return Answer;
}

TAnswer PreconditionFailedAnswer() {
  return ErrorAnswer(412, "Precondition Failed",
                     "the current representation does not meet the request's preconditions");
}

// Rethrows the exception to sort it by type, so AError must not be null. The specific handlers
// stand ahead of the std::exception one, which would otherwise take every type derived from it.
// Handlers that return have an answer fit for the client; those that fill Detail go on to the log
// and the plain 500.
TAnswer AnswerForException(std::exception_ptr AError, std::string_view AWhere) noexcept {
  std::string Detail;
  try {
    std::rethrow_exception(AError);
  } catch (const Host::EHostError& E) {
    // A status such as 200 or 600 is no error status, so it is not sent; the error is logged and
    // answered with 500.
    if (E.GetStatus() >= 400 && E.GetStatus() <= 599)
      return ErrorAnswer(E.GetStatus(), E.GetError(), E.GetDescription());
    Detail =
        "host error with the invalid status " + std::to_string(E.GetStatus()) + ": " + E.what();
  } catch (const rtl::EMalformedInput& E) {
    return ErrorAnswer(400, "Bad Request", E.Message());
  } catch (const rtl::ELimitExceeded& E) {
    return RefusalAnswer({TRefusalKind::FormLimit, E.Message()});
  } catch (const std::exception& E) {
    Detail = E.what();
  } catch (...) {
    Detail = "an exception that is not a std::exception";
  }
  // The text may carry what a client sent (a name, a path): escaped, it cannot forge a line.
  spdlog::error("{}: {}", AWhere, EscapeForLog(Detail));
  // Detail stays in the log, and the client learns only that the request failed.
  TAnswer Answer;
  Answer.Status = 500;
  Answer.Response->GetBody().SetValue({{"error", "Internal Server Error"}});
  return Answer;
}

}  // namespace QuarnelHost
