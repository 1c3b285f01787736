#include "host/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "fxplug/FxRemoteProtocol.h"
#include "host/HostErrors.h"
#include "xpc/Object.h"

extern char** environ;

namespace host {

namespace {

// "exited with status 3", "was killed by signal 9 (Killed)".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return "stopped";
}

// Tells the parent, through `report`, errno: why the child could not become the service.
[[noreturn]] void reportFailure(int report) {
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// In the child of spawnService, between fork and exec: only async-signal-safe calls. Makes the
// child a service as launch() describes, or reports why not through `report` and exits.
[[noreturn]] void becomeService(const char* executable, char* const* argv, char* const* envp,
                                int childSocket, int standardInput,
                                const ServiceProcess::Streams& options, pid_t host, int report) {
  // A group of its own, led by the service (group number = its pid): ending the service ends
  // the processes it started, and a terminal's Ctrl-C reaches only the host, which ends it.
  if (::setpgid(0, 0) != 0) reportFailure(report);
  // The service must not outlive the host, however the host ends (kill -9 of the host's group
  // misses this one). The signal follows the thread that forked; a host that is already gone
  // is seen here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) reportFailure(report);
  if (::getppid() != host) ::_exit(127);
  // The host may ignore, block or handle signals itself; the service starts as a fresh program
  // would.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    ::sigaction(number, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Standard streams first: their sources may sit at the connection's number.
  if (::dup2(standardInput, STDIN_FILENO) < 0) reportFailure(report);
  if (options.standardOutput >= 0 && ::dup2(options.standardOutput, STDOUT_FILENO) < 0)
    reportFailure(report);
  if (options.standardError >= 0 && ::dup2(options.standardError, STDERR_FILENO) < 0)
    reportFailure(report);
  if (childSocket == fxplug::kServiceConnectionFD) {
    if (::fcntl(childSocket, F_SETFD, 0) != 0)
      reportFailure(report);  // dup2 onto itself keeps close-on-exec
  } else if (::dup2(childSocket, fxplug::kServiceConnectionFD) < 0) {
    reportFailure(report);
  }
  // Everything else goes at exec, not now: `report` must stay open until exec has succeeded.
  if (::close_range(fxplug::kServiceConnectionFD + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    ::close_range(fxplug::kServiceConnectionFD + 1, unsigned(report) - 1, 0);
    ::close_range(unsigned(report) + 1, ~0U, 0);
  }
  ::execve(executable, argv, envp);
  reportFailure(report);
}

// Starts `executable` with `childSocket` as descriptor kServiceConnectionFD, /dev/null as its
// standard input and no other descriptor of ours; its standard output and error are the
// host's, except those `options` redirects. fork, not posix_spawn: the child must ask for the
// parent-death signal before it runs the service.
foundation::Result<pid_t> spawnService(const std::string& executable, int childSocket,
                                       const ServiceProcess::Streams& options) {
  std::string variable = std::string(fxplug::kServiceConnectionFDVariable) + "=";
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, variable.c_str(), variable.size()) != 0) environment.push_back(*entry);
  environment.push_back(variable + std::to_string(fxplug::kServiceConnectionFD));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable;
  char* argv[] = {program.data(), nullptr};
  auto failed = [&](int error) {
    return makeHostError(HostError::LaunchFailed,
                         "Could not start " + executable + ": " + std::strerror(error) + ".");
  };

  xpc::UniqueFd standardInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!standardInput.valid()) return failed(errno);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
  xpc::UniqueFd reportRead(ends[0]), reportWrite(ends[1]);
  // Above the numbers the child sets up, so that none of them replaces it.
  if (reportWrite.get() <= fxplug::kServiceConnectionFD)
    reportWrite.reset(
        ::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, fxplug::kServiceConnectionFD + 1));
  if (!reportWrite.valid()) return failed(errno);
  const pid_t host = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return failed(errno);
  if (pid == 0)
    becomeService(program.c_str(), argv, envp.data(), childSocket, standardInput.get(), options,
                  host, reportWrite.get());
  reportWrite.reset();
  // Nothing to read once exec has closed the child's end: the service runs.
  int error = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failed(error);
}

}  // namespace

foundation::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::launch(
    const std::string& executable, int connectionSocket, Streams streams) {
  auto pid = spawnService(executable, connectionSocket, streams);
  if (!pid) return pid.error();
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(*pid));
}

ServiceProcess::~ServiceProcess() {
  kill();
  reap(std::chrono::milliseconds::max());
}

void ServiceProcess::kill() {
  std::lock_guard guard(lock_);
  if (!exitDescription_) ::kill(-pid_, SIGKILL);
}

std::optional<std::string> ServiceProcess::reap(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::min(patience, std::chrono::milliseconds(std::chrono::hours(24)));
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (auto ended = reapNow()) return ended;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> ServiceProcess::reapNow() {
  if (exitDescription_) return exitDescription_;
  // Looked at without reaping first: until the child is reaped, its group's number cannot be
  // taken by another process, so the group can still be signalled safely.
  siginfo_t info{};
  if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) return std::nullopt;
    return exitDescription_ = "has ended";
  }
  if (info.si_pid != pid_) return std::nullopt;
  // Whatever the service started goes with it.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  return exitDescription_ = describeWaitStatus(status);
}

}  // namespace host
