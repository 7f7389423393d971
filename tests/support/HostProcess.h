// Child processes and real clients for the loopback tests: a program started with
// posix_spawn whose output goes to files in a scratch directory of its own, the built host
// listening on a loopback port, and curl runs. Each object owns its process and ends it in its
// destructor; use one object from one thread. Temporary directories and file helpers are
// rtl/TestFiles.h's; raw connections are RawHttp.h's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rtl/TestFiles.h"

namespace QuarnelHost::testing {

// A started program. stdin is /dev/null, stdout and stderr go to files.
class TChildProcess {
 public:
  // Starts `AArgs[0]` (a path) with `AArgs`. Throws `std::runtime_error` when it cannot start.
  explicit TChildProcess(const std::vector<std::string>& AArgs);
  // Kills the program when it still runs, and reaps it.
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // Whether the program still runs (reaps it when it has ended).
  bool Running();
  // Waits until the program ends; its exit code, or 128 + the signal that ended it. Throws
  // `std::runtime_error` when it still runs after `ATimeout`.
  int Wait(std::chrono::milliseconds ATimeout = std::chrono::seconds(60));
  void Signal(int ASignal);
  // The process id, for reading what /proc tells of the program.
  pid_t Pid() const { return FPid; }
  // What the program wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  rtl::testing::TTempDir FDir;
  pid_t FPid = -1;
  std::optional<int> FExit;
};

// Runs a program to its end (at most `ATimeout`) and returns its exit code and output.
struct TProgramResult {
  int ExitCode;
  std::string Stdout;
  std::string Stderr;
};
TProgramResult RunProgram(const std::vector<std::string>& AArgs,
                          std::chrono::milliseconds ATimeout = std::chrono::seconds(60));

// The fixture module `AVariant` (tests/fixtures), built beside the host as
// quarnel-fixture-<AVariant>.so.
std::string FixtureModule(const std::string& AVariant);

// The built host (QUARNEL_HOST_PATH), started with `AArgs` and "--listen 127.0.0.1:0".
class THostProcess {
 public:
  // Waits (at most 30 s) for its "listening on" line. Throws `std::runtime_error` with the
  // host's log when it ends or does not listen in time. A non-empty `ALauncher` (such as
  // {"prlimit", "--nofile=64", "--"}) is run with the host's command line after it and must
  // exec the host in its own process.
  explicit THostProcess(const std::vector<std::string>& AArgs,
                        const std::vector<std::string>& ALauncher = {});
  // Stops the host with SIGTERM unless `Stop` did, and reaps it.
  ~THostProcess();

  // "http://127.0.0.1:PORT".
  const std::string& Url() const { return FUrl; }
  std::uint16_t Port() const { return FPort; }
  // SIGTERM (unless `Signal` sent SIGTERM or SIGINT already), then waits (at most 30 s); the
  // host's exit code.
  int Stop();
  bool Running() { return FProcess.Running(); }
  void Signal(int ASignal);
  pid_t Pid() const { return FProcess.Pid(); }
  // The host's log (its stderr) so far.
  std::string Log() const { return FProcess.Stderr(); }

 private:
  TChildProcess FProcess;
  std::string FUrl;
  std::uint16_t FPort = 0;
  bool FStopped = false;
  bool FStopSent = false;
};

// One curl run: the final status, the final block of answer headers, the body.
struct TCurlResult {
  int ExitCode = -1;
  int Status = 0;
  std::string Headers;
  std::string Body;
  std::string Stderr;
  // The value of header `AName` (any case) in the final block, or nullopt.
  std::optional<std::string> Header(const std::string& AName) const;
};

// Runs curl with `AArgs` (URL and options), adding -sS, a 60 s limit and the capture of
// headers and body. Throws `std::runtime_error` when curl cannot be started.
TCurlResult Curl(const std::vector<std::string>& AArgs);

// Starts curl with `AArgs` without waiting, for clients that run side by side; the body goes
// to `ABodyFile`, the status to its stdout.
std::vector<std::string> CurlCommand(const std::vector<std::string>& AArgs,
                                     const std::string& ABodyFile);

// The request body bytes curl sent, read from the file its --trace option wrote: every
// "=> Send data" block, in order. Throws `std::runtime_error` when the file cannot be read.
std::string CurlTraceSentData(const std::string& ATraceFile);

}  // namespace QuarnelHost::testing
