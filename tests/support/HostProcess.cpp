// Child processes, the host process and curl for the loopback tests.
#include "support/HostProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rtl/SysUtils.h"

// Starts programs with their output going to files instead of pipes, so a child cannot block on a
// full pipe and a test can read what it wrote at any time. The host's wrapper builds a command
// line, spawns it as a child and polls its stdout file until the line with the port appears. Curl
// runs take the shorter path: spawn, wait to the end, then read the files. A child is reaped once,
// and its exit code is kept for every later question about it.
extern char** environ;

namespace QuarnelHost::testing {

namespace {

using rtl::testing::ReadFile;
using rtl::testing::TTempDir;
using TClock = std::chrono::steady_clock;

std::runtime_error SystemError(const std::string& AWhat) {
  return std::runtime_error(AWhat + ": " + std::strerror(errno));
}

// Takes the status of a child that has ended. An exit with 3 gives 3; death by SIGKILL (9) gives
// 128 + 9 = 137, as a shell reports it.
int ExitCodeOf(int AStatus) {
  return WIFEXITED(AStatus) ? WEXITSTATUS(AStatus) : 128 + WTERMSIG(AStatus);
}

}  // namespace

std::string FixtureModule(const std::string& AVariant) {
  return (std::filesystem::path(QUARNEL_HOST_PATH).parent_path() /
          ("quarnel-fixture-" + AVariant + ".so"))
      .string();
}

TChildProcess::TChildProcess(const std::vector<std::string>& AArgs) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string Out = FDir.File("stdout"), Err = FDir.File("stderr");
  posix_spawn_file_actions_addopen(&Actions, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&Actions, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> Argv;
  // The pointers borrow the strings of `AArgs`, which outlive the spawn call. The cast only fits
  // the signature of `posix_spawnp`.
  for (const std::string& A : AArgs) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  // Looks `Argv[0]` up in PATH when it has no slash, which is how plain "curl" is found.
  int Error = posix_spawnp(&FPid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Error != 0) {
    // `posix_spawnp` returns its error number, while `SystemError` reads `errno`.
    errno = Error;
    throw SystemError("cannot start " + AArgs[0]);
  }
}

TChildProcess::~TChildProcess() {
  if (Running()) {
    // SIGKILL cannot be caught, so the blocking wait below comes to an end; without that wait the
    // child would stay a zombie.
    kill(FPid, SIGKILL);
    int Status = 0;
    waitpid(FPid, &Status, 0);
  }
}

bool TChildProcess::Running() {
  // Once reaped, the pid may be given to another process, so it must not be waited for or
  // signalled again.
  if (FExit) return false;
  int Status = 0;
  // With WNOHANG this returns 0 while the child runs, and its pid once it has ended and been
  // reaped.
  pid_t Done = waitpid(FPid, &Status, WNOHANG);
  if (Done == FPid) FExit = ExitCodeOf(Status);
  return !FExit;
}

int TChildProcess::Wait(std::chrono::milliseconds ATimeout) {
  auto Deadline = TClock::now() + ATimeout;
  while (Running()) {
    // Checked only after `Running`, so a child that has ended gives its code even past the
    // deadline. The throw leaves the child running; its destructor kills it.
    if (TClock::now() > Deadline)
      throw std::runtime_error("process " + std::to_string(FPid) + " still runs after " +
                               std::to_string(ATimeout.count()) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *FExit;
}

void TChildProcess::Signal(int ASignal) {
  if (Running()) kill(FPid, ASignal);
}

std::string TChildProcess::Stdout() const { return ReadFile(FDir.File("stdout")); }
std::string TChildProcess::Stderr() const { return ReadFile(FDir.File("stderr")); }

TProgramResult RunProgram(const std::vector<std::string>& AArgs,
                          std::chrono::milliseconds ATimeout) {
  // When `Wait` throws, leaving this scope kills the child. The output is read before `Child`, and
  // with it the scratch directory, goes away.
  TChildProcess Child(AArgs);
  int Code = Child.Wait(ATimeout);
  return {Code, Child.Stdout(), Child.Stderr()};
}

namespace {

std::vector<std::string> HostCommand(const std::vector<std::string>& AArgs,
                                     const std::vector<std::string>& ALauncher) {
  std::vector<std::string> Command = ALauncher;
  Command.push_back(QUARNEL_HOST_PATH);
  Command.insert(Command.end(), AArgs.begin(), AArgs.end());
  // Port 0 lets the system pick a free port, so hosts can run side by side; the constructor learns
  // the number from stdout.
  Command.insert(Command.end(), {"--listen", "127.0.0.1:0"});
  // The tests' uploads are small: a machine whose disk is nearly full must not refuse them all
  // for the default free-space floor. A test of the floor sets it itself.
  const bool SetsFloor = std::any_of(AArgs.begin(), AArgs.end(), [](const std::string& A) {
    // True for a prefix match, so both "--min-free-space=5" and the option with its value as the
    // next argument count.
    return A.rfind("--min-free-space", 0) == 0;
  });
  if (!SetsFloor) Command.push_back("--min-free-space=0");
  return Command;
}

}  // namespace

THostProcess::THostProcess(const std::vector<std::string>& AArgs,
                           const std::vector<std::string>& ALauncher)
    : FProcess(HostCommand(AArgs, ALauncher)) {
  static const std::string PREFIX = "listening on http://127.0.0.1:";
  auto Deadline = TClock::now() + std::chrono::seconds(30);
  for (;;) {
    std::string Out = FProcess.Stdout();
    // The line end must be there too: the file may be read in mid-write, and "41" of "41234" would
    // pass as a port.
    if (std::size_t At = Out.find(PREFIX);
        At != std::string::npos && Out.find('\n', At) != std::string::npos) {
      FPort = static_cast<std::uint16_t>(std::stoi(Out.substr(At + PREFIX.size())));
      FUrl = "http://127.0.0.1:" + std::to_string(FPort);
      return;
    }
    // A throw from here skips this class's destructor, but `FProcess` is already built and its own
    // destructor reaps the host.
    if (!FProcess.Running())
      throw std::runtime_error("the host ended before listening:\n" + FProcess.Stderr());
    if (TClock::now() > Deadline)
      throw std::runtime_error("the host does not listen after 30 s:\n" + FProcess.Stderr());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

THostProcess::~THostProcess() {
  if (!FStopped) {
    try {
      Stop();
    } catch (const std::exception&) {
      // The child's destructor kills it.
    }
  }
}

void THostProcess::Signal(int ASignal) {
  // Stays set once a stop signal was sent; other signals neither set nor clear it.
  FStopSent = FStopSent || ASignal == SIGTERM || ASignal == SIGINT;
  FProcess.Signal(ASignal);
}

int THostProcess::Stop() {
  // Set before the wait, so that after a `Stop` that timed out the destructor does not wait
  // another 30 s but leaves the kill to `FProcess`.
  FStopped = true;
  // A second stop signal would cut the host's own shutdown short.
  if (!FStopSent) Signal(SIGTERM);
  return FProcess.Wait(std::chrono::seconds(30));
}

std::optional<std::string> TCurlResult::Header(const std::string& AName) const {
  std::istringstream Lines(Headers);
  std::string Line;
  while (std::getline(Lines, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    std::size_t Colon = Line.find(':');
    // Also skips the status line, which normally has no colon.
    if (Colon == std::string::npos || !rtl::SameText(Line.substr(0, Colon), AName)) continue;
    std::size_t Start = Line.find_first_not_of(' ', Colon + 1);
    // A header without a value gives an empty string, so it can be told from a missing one.
    return Start == std::string::npos ? std::string() : Line.substr(Start);
  }
  return std::nullopt;
}

std::vector<std::string> CurlCommand(const std::vector<std::string>& AArgs,
                                     const std::string& ABodyFile) {
  // `-o` keeps the body out of stdout, which leaves only the status code from `-w` there for
  // `Curl` to parse.
  std::vector<std::string> Command{"curl", "-sS",     "--max-time", "60",
                                   "-o",   ABodyFile, "-w",         "%{http_code}"};
  Command.insert(Command.end(), AArgs.begin(), AArgs.end());
  return Command;
}

TCurlResult Curl(const std::vector<std::string>& AArgs) {
  TTempDir Dir;
  std::vector<std::string> Command = CurlCommand(AArgs, Dir.File("body"));
  // Goes in after the program name, which must stay first.
  Command.insert(Command.begin() + 1, {"-D", Dir.File("headers")});
  // Longer than curl's own 60 s limit, so a slow transfer ends with curl's exit code rather than
  // an exception.
  TProgramResult Run = RunProgram(Command, std::chrono::seconds(90));
  TCurlResult Result;
  Result.ExitCode = Run.ExitCode;
  Result.Stderr = Run.Stderr;
  // Curl prints "000" when no answer came, which parses to 0; empty output is caught first because
  // `stoi` would throw on it.
  Result.Status = Run.Stdout.empty() ? 0 : std::stoi(Run.Stdout);
  if (std::filesystem::exists(Dir.File("body"))) Result.Body = ReadFile(Dir.File("body"));
  if (std::filesystem::exists(Dir.File("headers"))) {
    // Only the final block: a "100 Continue" block may come first.
    std::string All = ReadFile(Dir.File("headers"));
    std::size_t Last = All.rfind("HTTP/");
    Result.Headers = Last == std::string::npos ? All : All.substr(Last);
  }
  return Result;
}

std::string CurlTraceSentData(const std::string& ATraceFile) {
  std::istringstream Lines(ReadFile(ATraceFile));
  std::string Line, Sent;
  bool InData = false;
  while (std::getline(Lines, Line)) {
    if (Line.rfind("=> ", 0) == 0 || Line.rfind("<= ", 0) == 0 || Line.rfind("== ", 0) == 0) {
      // Each marker line opens a new block, so sent headers, received data and info texts switch
      // collecting off again.
      InData = Line.rfind("=> Send data", 0) == 0;
      continue;
    }
    if (!InData || Line.size() < 6 || Line[4] != ':') continue;
    // "0010: 2d 2d 0d 0a ... ascii": up to 16 hex pairs from column 6.
    for (std::size_t At = 6; At + 2 <= Line.size() && At < 6 + 16 * 3; At += 3) {
      if (!std::isxdigit(static_cast<unsigned char>(Line[At]))) break;
      Sent += static_cast<char>(std::stoi(Line.substr(At, 2), nullptr, 16));
    }
  }
  return Sent;
}

}  // namespace QuarnelHost::testing
