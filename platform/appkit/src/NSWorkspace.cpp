#include "appkit/NSWorkspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QUrl>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Toolkit.h"

extern char** environ;

namespace appkit {
namespace {

struct HandlerSlot {
  std::mutex mutex;  // guards handler and openerSocket; released before the handler runs
  NSWorkspace::OpenHandler handler;
  int openerSocket = -1;  // our end of the helper's socket; -1 without a helper
};

constexpr const char* kOpener = "xdg-open";

struct Started {
  pid_t pid = -1;
  int error = 0;  // the system's error number when the opener could not be started
};

// Starts the opener for one URL, with an argument vector: no shell ever sees the URL. The
// opener, and the browser it may become, must outlive us: a session of its own keeps it out of
// our process group, which the host kills when we end, and /dev/null as its standard streams
// keeps it off our pipes, whose reader goes with the host (a later write would end it with
// SIGPIPE). It starts with no signal blocked and SIGCHLD at its default (the helper ignores it).
Started spawnOpener(std::string url) {
  std::string program = kOpener;
  char* argv[] = {program.data(), url.data(), nullptr};
  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes)) return {.error = error};
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attributes);
    return {.error = error};
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  int error = posix_spawnattr_setflags(
      &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (!error) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    if (!error)
      error = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                               fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  pid_t child = 0;
  if (!error) error = posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error) return {.error = error};
  return {.pid = child};
}

foundation::Error openerError(std::string description) {
  return {kNSOSStatusErrorDomain, kOpenerFailed, std::move(description)};
}

// How an opener that has ended went, from its wait status.
std::optional<foundation::Error> outcome(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status))
    return openerError(std::string(kOpener) + " ended with status " +
                       std::to_string(WEXITSTATUS(status)) + ".");
  return openerError(std::string(kOpener) + " was ended by signal " +
                     std::to_string(WTERMSIG(status)) + ".");
}

// Calls `completion`, if any, with `error`; passes on whether there was none.
bool report(const NSWorkspace::OpenCompletion& completion, std::optional<foundation::Error> error) {
  const bool opened = !error;
  if (completion) completion(std::move(error));
  return opened;
}

// The helper: one URL per line until the application goes away.
[[noreturn]] void openerLoop(int socket) {
  signal(SIGCHLD, SIG_IGN);  // the kernel reaps the openers
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(socket, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) _exit(0);
    pending.append(buffer, static_cast<size_t>(got));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string url = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (isWebURL(url)) (void)spawnOpener(url);  // checked again: the helper trusts nobody
    }
    if (pending.size() > 65536) pending.clear();
  }
}
// Set once the process has begun to exit: static objects are then being destroyed, the log a
// completion writes to among them, so a reaper that finishes later runs no completion.
std::atomic<bool>& exitBegun() {
  static std::atomic<bool> begun{false};  // trivially destroyed: readable to the very end
  return begun;
}

// Registers, once, what sets exitBegun() when exit() begins.
void watchForExit() {
  static const bool watched = std::atexit([] { exitBegun() = true; }) == 0;
  (void)watched;
}

HandlerSlot& handlerSlot() {
  static HandlerSlot* slot = new HandlerSlot;
  return *slot;
}

}  // namespace

bool isWebURL(std::string_view url) {
  if (url.empty()) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  QUrl parsed(toQString(std::string(url)), QUrl::StrictMode);
  if (!parsed.isValid() || parsed.isRelative()) return false;
  const QString scheme = parsed.scheme().toLower();
  return (scheme == "http" || scheme == "https") && !parsed.host().isEmpty();
}

NSWorkspace& NSWorkspace::sharedWorkspace() {
  static NSWorkspace* workspace = new NSWorkspace;
  return *workspace;
}

void NSWorkspace::setOpenURLHandlerForTesting(OpenHandler handler) {
  auto& slot = handlerSlot();
  std::lock_guard lock(slot.mutex);
  slot.handler = std::move(handler);
}

bool NSWorkspace::openURL(std::string_view url, OpenCompletion completion) {
  if (!isWebURL(url))
    return report(completion, openerError("Not an http or https address: " + std::string(url)));
  std::string text(url);
  OpenHandler handler;
  int socket = -1;
  {
    auto& slot = handlerSlot();
    std::lock_guard lock(slot.mutex);
    handler = slot.handler;
    socket = slot.openerSocket;
  }
  if (handler)
    return report(completion, handler(text) ? std::nullopt
                                            : std::optional(openerError("The page was refused.")));
  if (socket >= 0) {
    text += '\n';
    const bool sent =
        send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    return report(completion,
                  sent ? std::nullopt : std::optional(openerError("The page opener has gone.")));
  }
  const Started started = spawnOpener(std::move(text));
  if (started.error)
    return report(completion, foundation::Error{kNSPOSIXErrorDomain, started.error,
                                                std::string(kOpener) + " could not be started: " +
                                                    std::strerror(started.error) + "."});
  // Reaped on a thread of its own, so that the opener never lingers as a zombie and nobody
  // waits for it however long it runs.
  watchForExit();
  std::thread([child = started.pid, completion = std::move(completion)] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!exitBegun()) (void)report(completion, outcome(status));
  }).detach();
  return true;
}

bool NSWorkspace::startOpenerProcess() {
  auto& slot = handlerSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.openerSocket >= 0) return true;
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
  pid_t child = fork();
  if (child < 0) {
    close(ends[0]);
    close(ends[1]);
    return false;
  }
  if (child == 0) {
    close(ends[0]);
    openerLoop(ends[1]);
  }
  close(ends[1]);
  slot.openerSocket = ends[0];
  return true;
}

}  // namespace appkit
