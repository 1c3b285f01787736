#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace appkit {

// Opens web pages in the user's browser. Thread-safe.
class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();

  // openURL: hands an absolute http or https URL to the desktop's opener ("xdg-open", started
  // with an argument vector, never through a shell) and returns without waiting for it. False
  // when the text is not such a URL or the opener cannot be started.
  bool openURL(std::string_view url);

  // Starts a helper process that opens the pages from now on, so that a restriction the
  // application places on itself afterwards (Landlock) does not pass to the browser, as the
  // platform's launch service opens pages outside the app's sandbox. Call once, while the
  // process has one thread. False when the helper could not be started (pages then open
  // directly).
  bool startOpenerProcess();

  // Test hook: while set, openURL calls `handler` with each valid URL instead of starting the
  // opener and returns its answer. Null restores the default.
  using OpenHandler = std::function<bool(const std::string&)>;
  static void setOpenURLHandlerForTesting(OpenHandler handler);
};

// True for an absolute URL whose scheme is http or https and that has a host, with no spaces
// or control characters: what openURL accepts.
bool isWebURL(std::string_view url);

}  // namespace appkit
