#include "host/EffectService.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "foundation/Bundle.h"
#include "fxplug/FxRemoteProtocol.h"
#include "host/EffectInstance.h"
#include "host/HostErrors.h"
#include "xpc/Channel.h"
#include "xpc/Connection.h"
#include "xpc/Errors.h"

extern char** environ;

namespace host {

namespace {

constexpr const char* kServiceBundleName = "Mattora-XPC-Service.xpc";
constexpr const char* kDefaultExecutableName = "Mattora-XPC-Service";

// "exited with status 3", "was killed by signal 9 (Killed)".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  return "stopped";
}

// The executable a bundle names, which must be a plain file name inside Contents/MacOS.
foundation::Result<std::string> serviceExecutable(const foundation::Bundle& bundle) {
  std::string name = kDefaultExecutableName;
  if (auto* value = bundle.objectForInfoDictionaryKey("CFBundleExecutable"))
    if (auto* text = value->get<std::string>()) name = *text;
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return makeHostError(HostError::ServiceNotFound,
                         "The service bundle names an invalid executable \"" + name + "\".");
  std::string path = bundle.bundlePath() + "/Contents/MacOS/" + name;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(path.c_str(), X_OK) != 0)
    return makeHostError(HostError::ServiceNotFound, "No service executable at " + path + ".");
  return path;
}

std::vector<std::string> listedClassNames(const foundation::Bundle& bundle) {
  std::vector<std::string> names;
  auto* list = bundle.objectForInfoDictionaryKey(fxplug::kPlugInListKey);
  if (auto* entries = list ? list->get<foundation::Array>() : nullptr) {
    for (const auto& entry : *entries) {
      auto* d = entry.get<foundation::Dictionary>();
      auto it = d ? d->find(fxplug::kPlugInClassNameKey) : foundation::Dictionary::const_iterator();
      if (d && it != d->end())
        if (auto* name = it->second.get<std::string>()) names.push_back(*name);
    }
  }
  return names;
}

// Each key of the bundle's Localizable tables, first, with its text in every localization.
std::vector<std::vector<std::string>> localizableTexts(const foundation::Bundle& bundle) {
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& localization : bundle.localizations())
    for (auto& [key, text] : bundle.stringsTable("Localizable", localization))
      texts[key].push_back(std::move(text));
  std::vector<std::vector<std::string>> groups;
  for (auto& [key, translations] : texts) {
    translations.insert(translations.begin(), key);
    groups.push_back(std::move(translations));
  }
  return groups;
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
                                const EffectService::Options& options, pid_t host, int report) {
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
                                       const EffectService::Options& options) {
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

std::string EffectService::defaultBundlePath() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path()) / kServiceBundleName;
}

foundation::Result<std::shared_ptr<EffectService>> EffectService::launch(
    const std::string& bundlePath, Options options) {
  auto bundle = foundation::Bundle::bundleWithPath(bundlePath);
  if (!bundle)
    return makeHostError(HostError::ServiceNotFound, "No service bundle at " + bundlePath + ".");
  auto executable = serviceExecutable(*bundle);
  if (!executable) return executable.error();

  auto channels = xpc::Channel::createPair();
  if (!channels)
    return makeHostError(HostError::LaunchFailed, channels.error().localizedDescription);
  auto& [ours, theirs] = channels.value();
  auto pid = spawnService(*executable, theirs->socket(), options);
  theirs.reset();  // the child has its copy; ours must see EOF when the child goes
  if (!pid) return pid.error();
  auto connection = std::make_unique<xpc::Connection>(std::move(ours));
  return std::shared_ptr<EffectService>(new EffectService(
      bundle->bundlePath(), listedClassNames(*bundle), bundle->infoDictionaryError(),
      localizableTexts(*bundle), *pid, std::move(connection), options));
}

EffectService::EffectService(std::string bundlePath, std::vector<std::string> classNames,
                             std::string infoError,
                             std::vector<std::vector<std::string>> translations, pid_t pid,
                             std::unique_ptr<xpc::Connection> connection, Options options)
    : bundlePath_(std::move(bundlePath)),
      classNames_(std::move(classNames)),
      infoError_(std::move(infoError)),
      translations_(std::move(translations)),
      pid_(pid),
      options_(options),
      connection_(std::move(connection)) {}

EffectService::~EffectService() {
  const auto failure = connection_->invalidationError();
  connection_->cancel();  // the service sees the end of its connection and returns
  // A service that left a call unanswered, or sent what is no message, may never return: it
  // is not waited for.
  const bool unreadable = failure && xpc::isError(*failure, xpc::ErrorCode::MalformedMessage);
  if (timedOut_ || unreadable || !reap(options_.exitTimeout)) terminate();
  reap(std::chrono::milliseconds::max());
}

void EffectService::terminate() {
  terminated_ = true;
  {
    std::lock_guard guard(reapLock_);
    if (!exitDescription_) ::kill(-pid_, SIGKILL);
  }
  connection_->cancel();
}

std::optional<std::string> EffectService::reap(std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::min(patience, std::chrono::milliseconds(std::chrono::hours(24)));
  for (;;) {
    {
      std::lock_guard guard(reapLock_);
      if (auto ended = reapNow()) return ended;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<std::string> EffectService::reapNow() {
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

foundation::Result<xpc::Dictionary> EffectService::sendRequest(xpc::Dictionary request) {
  return sendRequest(std::move(request), options_.callTimeout);
}

void EffectService::releaseInstance(std::int64_t instanceID) {
  // After a timeout the release must not hold up ending the service by a further timeout.
  constexpr std::chrono::milliseconds kPatienceAfterTimeout{1000};
  const auto timeout =
      timedOut_ ? std::min(options_.callTimeout, kPatienceAfterTimeout) : options_.callTimeout;
  (void)sendRequest(xpc::Dictionary{{fxplug::kRequestKey, fxplug::kReleaseInstanceRequest},
                                    {fxplug::kInstanceKey, instanceID}},
                    timeout);
}

foundation::Result<xpc::Dictionary> EffectService::sendRequest(xpc::Dictionary request,
                                                               std::chrono::milliseconds timeout) {
  std::string name = "request";
  if (auto* text = xpc::dictionaryGet<std::string>(request, fxplug::kRequestKey)) name = *text;
  auto reply = connection_->sendMessageWithReplySync(std::move(request), timeout);
  if (reply) return reply;
  const foundation::Error& error = reply.error();
  if (xpc::isError(error, xpc::ErrorCode::TimedOut)) {
    timedOut_ = true;
    return makeHostError(HostError::TimedOut, "The service (pid " + std::to_string(pid_) +
                                                  ") did not answer the \"" + name +
                                                  "\" request within " +
                                                  std::to_string(timeout.count()) + " ms.");
  }
  if (xpc::isError(error, xpc::ErrorCode::NoProgress)) {
    timedOut_ = true;
    return makeHostError(HostError::TimedOut, "The service (pid " + std::to_string(pid_) +
                                                  ") made no progress on the \"" + name +
                                                  "\" request for " +
                                                  std::to_string(timeout.count()) + " ms.");
  }
  if (auto failure = connection_->invalidationError();
      failure && xpc::isError(*failure, xpc::ErrorCode::MalformedMessage) &&
      xpc::isError(error, xpc::ErrorCode::MalformedMessage)) {
    // Nothing after bytes that are not a message can be trusted: the service is ended now,
    // and ending it later waits for nothing.
    terminate();
    return makeHostError(HostError::ServiceDied, "The service (pid " + std::to_string(pid_) +
                                                     ") sent a message that could not be read; "
                                                     "the \"" +
                                                     name + "\" request failed.");
  }
  if (xpc::isError(error, xpc::ErrorCode::ConnectionInterrupted) ||
      xpc::isError(error, xpc::ErrorCode::ConnectionInvalid)) {
    if (terminated_)
      return makeHostError(HostError::ServiceDied, "The service (pid " + std::to_string(pid_) +
                                                       ") was ended by the host; the \"" + name +
                                                       "\" request was not answered.");
    // A service that closed its end is usually exiting: give it a moment to be reaped.
    auto ending = reap(std::chrono::milliseconds(500));
    return makeHostError(HostError::ServiceDied,
                         "The service (pid " + std::to_string(pid_) + ") " +
                             (ending ? *ending : std::string("closed its connection")) +
                             "; the \"" + name + "\" request failed.");
  }
  return error;  // the service's own error reply, or a local encoding failure
}

std::vector<std::string> EffectService::translationsOf(std::string_view text) const {
  std::vector<std::string> found;
  for (const auto& group : translations_)
    if (std::find(group.begin(), group.end(), text) != group.end())
      found.insert(found.end(), group.begin(), group.end());
  return found;
}

foundation::Result<std::unique_ptr<EffectInstance>> EffectService::createInstance(
    std::string className) {
  if (className.empty()) {
    if (classNames_.empty() && !infoError_.empty())
      return makeHostError(HostError::ServiceNotFound,
                           "The service bundle's Info.plist (" + bundlePath_ +
                               "/Contents/Info.plist) could not be read: " + infoError_ + ".");
    if (classNames_.empty())
      return makeHostError(HostError::ServiceNotFound,
                           "The service bundle lists no plug-in class under " +
                               std::string(fxplug::kPlugInListKey) + ".");
    className = classNames_.front();
  }
  auto reply = sendRequest(xpc::Dictionary{{fxplug::kRequestKey, fxplug::kCreateInstanceRequest},
                                           {fxplug::kClassNameKey, className}});
  if (!reply) return reply.error();
  auto id = xpc::dictionaryGetInt64(*reply, fxplug::kInstanceKey);
  if (!id) return makeHostError(HostError::InvalidReply, "The service's reply names no instance.");
  return std::make_unique<EffectInstance>(shared_from_this(), *id);
}

}  // namespace host
