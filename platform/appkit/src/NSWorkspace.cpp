#include "appkit/NSWorkspace.h"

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

// Starts the opener for one URL, with an argument vector: no shell ever sees the URL.
bool spawnOpener(std::string url, bool reap) {
  char program[] = "xdg-open";
  char* argv[] = {program, url.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) return false;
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
