/*
 * Sends hand-built requests through routing and endpoint calls and checks the answers, with no
 * socket involved. `Handle` takes a method and target through `RouteRequest` and, when a route
 * matched, `CallEndpoint`, then flattens the answer into a `TResult` for the table-driven tests to
 * compare. The endpoints are methods of `TProbe`, whose static counters are shared by the tests:
 * `Live` must be back at 0 after each call, while `Made` and `Changes` only grow, so tests compare
 * differences. The last test feeds `TCallPlaces` invented durations instead of timing real calls.
 */
#include "resources/Dispatch.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <sstream>

#include "hostapi/Services.h"
#include "rtl/SysUtils.h"
#include "rtl/TestFiles.h"

namespace QuarnelHost {
namespace {

// A resource class that counts its live instances, to show each call gets a fresh one.
class TProbe : public rtl::TObject {
 public:
  // Both counts go up here but only `Live` comes down again, so `Made` still tells how many
  // instances a call used after they are freed.
  explicit TProbe(rtl::TComponent*) {
    ++Live;
    ++Made;
  }
  ~TProbe() override { --Live; }
  static inline int Live = 0;
  static inline int Made = 0;

  // Leaves the response untouched, which must give status 200 and an empty body. The expectation
  // runs inside the call, so an instance left over from an earlier call fails here.
  void GetNothing(Host::TEndpointContext&, Host::TEndpointRequest&, Host::TEndpointResponse&) {
    EXPECT_EQ(Live, 1);
  }
  // Joins what routing bound into the request, so one body shows the decoded parameter, the
  // resource and the base path together.
  void GetItem(Host::TEndpointContext&, Host::TEndpointRequest& ARequest,
               Host::TEndpointResponse& AResponse) {
    AResponse.GetBody().SetBytes(ARequest.GetParams().GetValue("item") + "|" +
                                     ARequest.GetResource() + "|" + ARequest.GetBasePath(),
                                 "text/plain");
  }
  // The two texts come back as `error` and `description` of the 404's JSON body.
  void GetMissing(Host::TEndpointContext&, Host::TEndpointRequest&,
                  Host::TEndpointResponse& AResponse) {
    AResponse.RaiseNotFound("Not found", "'abc' is not found");
  }
  // The message of this exception type is meant for the client: it becomes the description of a
  // 400.
  void GetMalformed(Host::TEndpointContext&, Host::TEndpointRequest&, Host::TEndpointResponse&) {
    throw rtl::EMalformedInput("the body is not a multipart body");
  }
  // Fills the body before it throws, so a half-made response that leaked into the answer would
  // show. The message names a server path, which belongs in the log and not in the 500's body.
  void GetSecret(Host::TEndpointContext&, Host::TEndpointRequest&,
                 Host::TEndpointResponse& AResponse) {
    AResponse.GetBody().SetBytes("partial", "text/plain");
    throw rtl::EFOpenError("cannot open /srv/secret/store/abc.jpg");
  }
  // An `int` is no `std::exception`, so a handler for that type alone would let it through.
  void GetOdd(Host::TEndpointContext&, Host::TEndpointRequest&, Host::TEndpointResponse&) {
    throw 42;
  }
  // 302 is no error status, so this must become a plain 500 and not a redirect.
  void GetOddHostError(Host::TEndpointContext&, Host::TEndpointRequest&, Host::TEndpointResponse&) {
    throw Host::EHostError(302, "Found", "/elsewhere");
  }
  // 42 lies below 100, where HTTP status codes begin, so the call must end as a 500 although
  // nothing is thrown here.
  void GetBadStatus(Host::TEndpointContext&, Host::TEndpointRequest&,
                    Host::TEndpointResponse& AResponse) {
    AResponse.SetStatusCode(42);
  }
  void PostCreated(Host::TEndpointContext&, Host::TEndpointRequest&,
                   Host::TEndpointResponse& AResponse) {
    AResponse.SetCreated("/probe/created/x");
  }
  // Stands for any change of a target: counts itself.
  void PostChange(Host::TEndpointContext&, Host::TEndpointRequest&, Host::TEndpointResponse&) {
    ++Changes;
  }
  static inline int Changes = 0;
  // The position is moved past the `h`, so 4 of the 5 bytes are left to send. `release` gives up
  // ownership, so nothing in this method frees the stream afterwards.
  void GetStream(Host::TEndpointContext&, Host::TEndpointRequest&,
                 Host::TEndpointResponse& AResponse) {
    auto Stream = std::make_unique<rtl::TStringStream>("hello");
    Stream->SetPosition(1);
    AResponse.GetBody().SetStream(Stream.release(), "text/plain", true);
  }
};

// Each path here has one method only. `created/{id}` is the one without a GET, which the 405 and
// `Allow` cases depend on.
const Host::TEndpointInfo ENDPOINTS[] = {
    Host::Endpoint<&TProbe::GetNothing>("GetNothing", "nothing"),
    Host::Endpoint<&TProbe::GetItem>("GetItem", "item/{item}"),
    Host::Endpoint<&TProbe::GetMissing>("GetMissing", "missing"),
    Host::Endpoint<&TProbe::GetMalformed>("GetMalformed", "malformed"),
    Host::Endpoint<&TProbe::GetSecret>("GetSecret", "secret"),
    Host::Endpoint<&TProbe::GetOdd>("GetOdd", "odd"),
    Host::Endpoint<&TProbe::GetOddHostError>("GetOddHostError", "oddhost"),
    Host::Endpoint<&TProbe::GetBadStatus>("GetBadStatus", "badstatus"),
    Host::Endpoint<&TProbe::PostCreated>("PostCreated", "created/{id}"),
    Host::Endpoint<&TProbe::GetStream>("GetStream", "stream"),
};
const Host::TResourceTypeInfo PROBE = Host::ResourceType<TProbe>("TProbe", "probe", ENDPOINTS);

// Paths read by a GET and changed by a POST: none there, a failing read, a representation
// without validators.
const Host::TEndpointInfo GUARDED_ENDPOINTS[] = {
    Host::Endpoint<&TProbe::GetMissing>("GetMissing", "missing"),
    Host::Endpoint<&TProbe::PostChange>("PostMissing", "missing"),
    Host::Endpoint<&TProbe::GetMalformed>("GetMalformed", "malformed"),
    Host::Endpoint<&TProbe::PostChange>("PostMalformed", "malformed"),
    Host::Endpoint<&TProbe::GetItem>("GetItem", "item/{item}"),
    Host::Endpoint<&TProbe::PostChange>("PostItem", "item/{item}"),
};
// The same class under a second base path, so the counters of `TProbe` cover these calls too.
const Host::TResourceTypeInfo GUARDED =
    Host::ResourceType<TProbe>("TProbe", "guarded", GUARDED_ENDPOINTS);

// Holds copies, because the router, the request and the answer they come from end with `Handle`.
struct TResult {
  int Status;
  std::string Body;  // the JSON or bytes body
  std::string Allow;
};

// Builds a new router and request for each call, so two calls share nothing but the counters of
// `TProbe`. No header is set, so no precondition is evaluated on this way.
TResult Handle(const char* AMethod, const char* ATarget) {
  TRouter Router;
  Router.Add(PROBE, "probe.so");
  TIncoming Incoming("127.0.0.1:1");
  Incoming.Head.Method = AMethod;
  Incoming.Head.Target = ATarget;
  TRouted Routed = RouteRequest(Router, Incoming);
  // Routing gives a route or a finished answer. The optional is dereferenced only when there is no
  // route, as it may be empty otherwise.
  TAnswer Answer = Routed.Route ? CallEndpoint(*Routed.Route, Incoming) : std::move(*Routed.Answer);
  const auto& Body = Answer.Response->GetBody();
  // JSON is compared as its compact dump, with `description` before `error`, so the expected texts
  // must be written that way. Other bodies are read as bytes, and an answer without a body gives
  // an empty text.
  std::string Text = Body.GetKind() == Host::TEndpointResponseBody::TKind::JSON
                         ? Body.GetJSON().dump()
                         : Body.GetBytes();
  return {Answer.Status, Text, Answer.Response->GetHeaders().GetValue("Allow")};
}

// In `a%2Fb` the escaped slash does not split the segment: the path still matches `item/{item}`,
// and the parameter arrives decoded as `a/b`, without the query `?x`.
TEST(Dispatch, AnswersEachOutcome) {
  const struct {
    const char* Method;
    const char* Target;
    int Status;
    std::string Body;
  } CASES[] = {
      {"GET", "/probe/nothing", 200, ""},
      {"GET", "/probe/item/a%2Fb?x", 200, "a/b|probe|/probe"},
      {"GET", "/probe/missing", 404, R"({"description":"'abc' is not found","error":"Not found"})"},
      {"GET", "/probe/malformed", 400,
       R"({"description":"the body is not a multipart body","error":"Bad Request"})"},
      {"GET", "/probe/secret", 500, R"({"error":"Internal Server Error"})"},
      {"GET", "/probe/odd", 500, R"({"error":"Internal Server Error"})"},
      {"GET", "/probe/oddhost", 500, R"({"error":"Internal Server Error"})"},
      {"GET", "/probe/badstatus", 500, R"({"error":"Internal Server Error"})"},
      {"POST", "/probe/created/x", 201, ""},
      {"GET", "/nowhere", 404,
       R"({"description":"no resource answers this path","error":"Not Found"})"},
      {"GET", "/probe/%zz", 400,
       R"({"description":"the request path holds an invalid percent-escape","error":"Bad Request"})"},
  };
  for (const auto& C : CASES) {
    TResult R = Handle(C.Method, C.Target);
    EXPECT_EQ(R.Status, C.Status) << C.Target;
    EXPECT_EQ(R.Body, C.Body) << C.Target;
  }
  // Several of the calls above threw, and their instances must be gone as well.
  EXPECT_EQ(TProbe::Live, 0);
}

// Sends what the default logger writes to `Text` while it is alive.
struct TLogCapture {
  TLogCapture() {
    // Replaces the logger of the whole process. The sink writes into `FLog` by reference, so this
    // logger must not outlive the capture.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(FLog)));
  }
  // The destructor body runs before the members are destroyed, so the earlier logger is back
  // before `FLog` goes away.
  ~TLogCapture() { spdlog::set_default_logger(FPrevious); }
  std::string Text() const { return FLog.str(); }

 private:
  std::ostringstream FLog;
  // Initialized before the constructor body runs, so it holds the logger from before the capture
  // and not the capturing one.
  std::shared_ptr<spdlog::logger> FPrevious = spdlog::default_logger();
};

// The message holds a quote, a real line break followed by an imitation log line, and an escape
// byte that a terminal would obey.
TEST(Dispatch, ExceptionTextsAreLoggedEscapedSoNoClientForgesALine) {
  std::string Text;
  TAnswer Answer;
  {
    // The block ends the capture before the expectations run; the text is copied out first.
    TLogCapture Log;
    Answer = AnswerForException(
        std::make_exception_ptr(rtl::EFCreateError(
            "Cannot create file \"x\n[2026-12-18 00:00:00.000] [info] forged\x1B[2J.jpg\"")),
        "POST /images/x");
    Text = Log.Text();
  }
  EXPECT_EQ(Answer.Status, 500);
  // The single line break is the one the logger ends its line with. A second one would come from
  // the message.
  EXPECT_EQ(std::count(Text.begin(), Text.end(), '\n'), 1) << Text;
  // The backslashes are doubled, so this looks for the literal characters `\x22x\x0A`, the escaped
  // forms of the quote and the line break.
  EXPECT_NE(Text.find("POST /images/x: Cannot create file \\x22x\\x0A[2026-12-18"),
            std::string::npos)
      << Text;
  EXPECT_EQ(Text.find('\x1B'), std::string::npos) << Text;
}

// The text withheld from the client must be found in the log, after the method, the target with
// its control byte escaped, and the class and endpoint names.
TEST(Dispatch, AFailedCallIsLoggedWithItsRequestAndEndpoint) {
  TLogCapture Log;
  EXPECT_EQ(Handle("GET", "/probe/secret?a\x01").Status, 500);
  EXPECT_NE(Log.Text().find("GET /probe/secret?a\\x01 (TProbe.GetSecret): cannot open "
                            "/srv/secret/store/abc.jpg"),
            std::string::npos)
      << Log.Text();
}

// `OPTIONS` is in the list although no endpoint is declared for it, and `HEAD` is missing because
// the path has no GET.
TEST(Dispatch, OtherMethodIs405WithAllow) {
  TResult R = Handle("DELETE", "/probe/created/x");
  EXPECT_EQ(R.Status, 405);
  EXPECT_EQ(R.Allow, "POST, OPTIONS");
  EXPECT_EQ(
      R.Body,
      R"({"description":"this path answers only POST, OPTIONS","error":"Method Not Allowed"})");
}

// `HEAD` is allowed just where a GET exists. The target `*` stands for no single path, so its
// `Allow` joins the methods of all routes, and with GET it is a 400.
TEST(Dispatch, HeadRunsTheGetEndpointAndOptionsNamesTheMethods) {
  const struct {
    const char* Method;
    const char* Target;
    int Status;
    std::string Allow;
  } CASES[] = {
      {"HEAD", "/probe/item/x", 200, ""},
      {"HEAD", "/probe/created/x", 405, "POST, OPTIONS"},
      {"OPTIONS", "/probe/item/x", 204, "GET, HEAD, OPTIONS"},
      {"OPTIONS", "/probe/created/x", 204, "POST, OPTIONS"},
      {"OPTIONS", "*", 204, "GET, HEAD, POST, OPTIONS"},
      {"OPTIONS", "/nowhere", 404, ""},
      {"GET", "*", 400, ""},
  };
  for (const auto& C : CASES) {
    TResult R = Handle(C.Method, C.Target);
    EXPECT_EQ(R.Status, C.Status) << C.Method << " " << C.Target;
    EXPECT_EQ(R.Allow, C.Allow) << C.Method << " " << C.Target;
  }
  // The body of the GET is still in the answer to a HEAD, so leaving it out is up to whoever sends
  // the answer.
  EXPECT_EQ(Handle("HEAD", "/probe/item/x").Body, "x|probe|/probe");
}

TEST(Dispatch, EveryCallGetsAFreshInstanceFreedAfterTheCall) {
  int Before = TProbe::Made;
  Handle("GET", "/probe/nothing");
  Handle("GET", "/probe/nothing");
  EXPECT_EQ(TProbe::Made - Before, 2);
  EXPECT_EQ(TProbe::Live, 0);
}

// A change with preconditions first reads its target through the GET of its path; what that
// answers decides, and a refused change never reaches its endpoint.
TEST(Dispatch, PreconditionsOfAChangeAreEvaluatedAgainstTheGetOfItsPath) {
  TRouter Router;
  Router.Add(GUARDED, "guarded.so");
  // With `If-None-Match: *` on `item/a` the GET finds something, so the answer is 412 after one
  // instance; on `missing` the condition holds and the change makes a second one. `If-Match: "x"`
  // fails because the item has no entity tag to compare. `If-Modified-Since` does not apply to a
  // POST, so no GET is asked. `If-Unmodified-Since` on `missing` has no date to compare and lets
  // the change run. A GET that fails otherwise, as on `malformed`, gives its own 400 as the
  // answer.
  const struct {
    const char* Target;
    const char* Field;  // "" for none
    const char* Value;
    int Status;
    int Calls;  // instances made: the GET's, when it is asked, and the change's
  } CASES[] = {
      {"/guarded/item/a", "", "", 200, 1},
      {"/guarded/item/a", "If-None-Match", "*", 412, 1},
      {"/guarded/item/a", "if-match", "*", 200, 2},
      {"/guarded/item/a", "If-Match", "\"x\"", 412, 1},
      {"/guarded/item/a", "If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200, 1},
      {"/guarded/missing", "If-None-Match", "*", 200, 2},
      {"/guarded/missing", "If-Match", "*", 412, 1},
      {"/guarded/missing", "If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT", 200, 2},
      {"/guarded/malformed", "If-Match", "*", 400, 1},
  };
  for (const auto& C : CASES) {
    TIncoming Incoming("127.0.0.1:1");
    Incoming.Head.Method = "POST";
    Incoming.Head.Target = C.Target;
    if (*C.Field) Incoming.Request.GetHeaders().SetValue(C.Field, C.Value);
    TRouted Routed = RouteRequest(Router, Incoming);
    ASSERT_TRUE(Routed.Route) << C.Target;
    const int Made = TProbe::Made, Changes = TProbe::Changes;
    TAnswer Answer = CallEndpoint(*Routed.Route, Incoming);
    EXPECT_EQ(Answer.Status, C.Status) << C.Target << " " << C.Field << ": " << C.Value;
    EXPECT_EQ(TProbe::Made - Made, C.Calls) << C.Target << " " << C.Field << ": " << C.Value;
    // `PostChange` leaves the status at 200, so in this table 200 means that the change ran, and
    // 412 or 400 that it did not.
    EXPECT_EQ(TProbe::Changes - Changes, C.Status == 200 ? 1 : 0) << C.Target << " " << C.Field;
  }
  EXPECT_EQ(TProbe::Live, 0);
}

TEST(Dispatch, StreamBodyIsSentFromItsPosition) {
  TRouter Router;
  Router.Add(PROBE, "probe.so");
  TIncoming Incoming("127.0.0.1:1");
  Incoming.Head.Method = "GET";
  Incoming.Head.Target = "/probe/stream";
  TRouted Routed = RouteRequest(Router, Incoming);
  ASSERT_TRUE(Routed.Route);
  TAnswer Answer = CallEndpoint(*Routed.Route, Incoming);
  EXPECT_EQ(Answer.StreamOffset, 1);
  EXPECT_EQ(Answer.StreamLength, 4);
  // A string stream lives in memory, so there is no file descriptor to send from.
  EXPECT_EQ(Answer.FileHandle, -1);
}

// A GET route earns the event loop with quick calls in a row on the pool that answer files on a
// local disk, and loses it with one slow call there or one pool call whose file may stall; an
// answer without a file neither counts nor breaks the row; a route of another method never
// runs on the loop.
TEST(CallPlaces, GetRoutesEarnTheLoopOnALocalStoreAndLoseIt) {
  using std::chrono::microseconds;
  TRouter Router;
  Router.Add(PROBE, "probe.so");
  // The routes must come from the router that `Places` is built on, since places are kept per
  // route of that router.
  const TRoute* Get = Router.Match("GET", "/probe/nothing").Route;
  const TRoute* Post = Router.Match("POST", "/probe/created/x").Route;
  ASSERT_TRUE(Get && Post);
  rtl::testing::TTempDir Dir;
  rtl::testing::WriteFile(Dir.Path() + "/local", "x");
  rtl::TFileStream Local(Dir.Path() + "/local", rtl::fmOpenRead);
  rtl::TFileStream Proc("/proc/self/stat", rtl::fmOpenRead);  // stands for a mount that may hang
  ASSERT_EQ(FileMayStall(TAnswer{}), false);
  // Three calls in a row earn the loop, each quicker than 100 microseconds; a call on the loop may
  // take up to 1000.
  TCallPlaces Places(Router, 3, microseconds(100), microseconds(1000));
  // Records calls without running an endpoint. Only the handle on `/proc` may be marked as one
  // that can stall, not the local file and not -1.
  auto OnPool = [&](const TRoute* ARoute, int ACalls, microseconds ATook, int AFile) {
    for (int I = 0; I < ACalls; ++I) {
      TAnswer Answer;
      Answer.FileHandle = AFile;
      Places.RecordOnPool(*ARoute, ATook, Answer);
      EXPECT_EQ(Answer.FileMayStall, AFile == Proc.Handle());
    }
  };

  EXPECT_FALSE(Places.OnLoop(*Get));
  // The count goes to 2, back to 0, to 2 and stays at 2, one short of the three needed. The next
  // quick local call completes the row.
  OnPool(Get, 2, microseconds(10), Local.Handle());
  OnPool(Get, 1, microseconds(200), Local.Handle());  // a slow one starts the count again
  OnPool(Get, 2, microseconds(10), Local.Handle());
  OnPool(Get, 1, microseconds(10), -1);  // no file: the count stays
  EXPECT_FALSE(Places.OnLoop(*Get));
  OnPool(Get, 1, microseconds(10), Local.Handle());
  EXPECT_TRUE(Places.OnLoop(*Get));

  Places.RecordOnLoop(*Get, microseconds(900));  // within the bound on the loop: stays
  EXPECT_TRUE(Places.OnLoop(*Get));
  Places.RecordOnLoop(*Get, microseconds(5000));
  EXPECT_FALSE(Places.OnLoop(*Get));
  // Losing the loop also clears the count, so a full row of three is needed again.
  OnPool(Get, 3, microseconds(10), Local.Handle());
  EXPECT_TRUE(Places.OnLoop(*Get));

  OnPool(Get, 1, microseconds(10), Proc.Handle());  // however quick, back to the pool
  EXPECT_FALSE(Places.OnLoop(*Get));
  // Two calls, one on `/proc`, then two more: if the stalling file did not clear the count, it
  // would reach 3 and the route would be on the loop.
  OnPool(Get, 2, microseconds(10), Local.Handle());
  OnPool(Get, 1, microseconds(10), Proc.Handle());
  OnPool(Get, 2, microseconds(10), Local.Handle());
  EXPECT_FALSE(Places.OnLoop(*Get));

  // Ten quick local calls would earn a GET the loop three times over, but a POST stays on the
  // pool.
  OnPool(Post, 10, microseconds(1), Local.Handle());
  EXPECT_FALSE(Places.OnLoop(*Post));
}

}  // namespace
}  // namespace QuarnelHost
