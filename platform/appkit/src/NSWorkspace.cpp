#include "appkit/NSWorkspace.h"

#include <spawn.h>
#include <sys/wait.h>

#include <QUrl>

#include <mutex>
#include <thread>

#include "Toolkit.h"

extern char** environ;

namespace appkit {
namespace {

struct HandlerSlot {
  std::mutex mutex;  // guards handler; released before it runs
  NSWorkspace::OpenHandler handler;
};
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

  // The URL is one argument of its own: no shell ever sees it.
  char program[] = "xdg-open";
  char* argv[] = {program, text.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) return false;
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace appkit
