#include "appkit/NSWorkspace.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QUrl>

#include <mutex>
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

// Starts the opener for one URL, with an argument vector: no shell ever sees the URL. The
// opener, and the browser it may become, must outlive us: a session of its own keeps it out of
// our process group, which the host kills when we end, and /dev/null as its standard streams
// keeps it off our pipes, whose reader goes with the host (a later write would end it with
// SIGPIPE). It starts with no signal blocked and SIGCHLD at its default (the helper ignores it).
bool spawnOpener(std::string url, bool reap) {
  char program[] = "xdg-open";
  char* argv[] = {program, url.data(), nullptr};
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attributes);
    return false;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);
  bool ready = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    ready =
        ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                  fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0) == 0;
  pid_t child = 0;
  const bool started =
      ready && posix_spawnp(&child, program, &actions, &attributes, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!started) return false;
  if (reap) {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  return true;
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
      if (isWebURL(url)) spawnOpener(url, false);  // checked again: the helper trusts nobody
    }
    if (pending.size() > 65536) pending.clear();
  }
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

bool NSWorkspace::openURL(std::string_view url) {
  if (!isWebURL(url)) return false;
  std::string text(url);
  OpenHandler handler;
  {
    auto& slot = handlerSlot();
    std::lock_guard lock(slot.mutex);
    handler = slot.handler;
  }
  if (handler) return handler(text);
  int socket = -1;
  {
    auto& slot = handlerSlot();
    std::lock_guard lock(slot.mutex);
    socket = slot.openerSocket;
  }
  if (socket < 0) return spawnOpener(std::move(text), true);
  text += '\n';
  return send(socket, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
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
