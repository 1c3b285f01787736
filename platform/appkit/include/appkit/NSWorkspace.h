#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace appkit {

// Domains of the errors an open reports: NSPOSIXErrorDomain with the system's error number when
// the opener cannot be started, NSOSStatusErrorDomain with kOpenerFailed (the launch service's
// unknown-error status) when the URL is refused or the opener ends with a failure status or by
// a signal.
inline constexpr const char* kNSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kNSOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::int64_t kOpenerFailed = -10810;

// Opens web pages in the user's browser. Thread-safe.
class NSWorkspace {
 public:
  static NSWorkspace& sharedWorkspace();

  // Told once how an open went: no error once the opener has ended with status 0, else why not
  // (see the domains above).
  using OpenCompletion = std::function<void(std::optional<foundation::Error>)>;

  // openURL: hands an absolute http or https URL to the desktop's opener ("xdg-open", started
  // with an argument vector, never through a shell) and returns without waiting for it. False
  // when the text is not such a URL or the opener cannot be started. `completion`, when given,
  // is called once: on the calling thread when openURL returns false, otherwise on a thread of
  // its own once the opener has ended and been reaped (which may take as long as the opener
  // runs), unless the process has begun to exit by then. Through the helper process or the
  // test hook, it tells only what openURL returns.
  bool openURL(std::string_view url, OpenCompletion completion = {});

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
