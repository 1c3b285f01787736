#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace appkit {

// The platform's numbers.
enum class NSAlertStyle : std::int64_t { Warning = 0, Informational = 1, Critical = 2 };
using NSModalResponse = std::int64_t;
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

// A modal message with buttons. The n-th button added answers 1000 + n; an alert with no
// buttons shows one default "OK" button answering 1000. Style Warning unless set.
// runModal on the main thread only. With a display (a real toolkit platform) it shows an
// application-modal dialog; without one (no display, or the offscreen platform) it writes the
// alert to the log and answers its last button, and a test responder (below) answers in place
// of the user.
class NSAlert {
 public:
  NSAlert();
  ~NSAlert();

  const std::string& messageText() const { return messageText_; }
  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string& informativeText() const { return informativeText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }
  NSAlertStyle alertStyle() const { return alertStyle_; }
  void setAlertStyle(NSAlertStyle style) { alertStyle_ = style; }
  // addButtonWithTitle: appends a button.
  void addButtonWithTitle(std::string title) { buttons_.push_back(std::move(title)); }
  // Button titles in order; empty when none was added.
  const std::vector<std::string>& buttonTitles() const { return buttons_; }

  // Shows the alert and returns the chosen button's response. Blocks until answered; the main
  // queue keeps draining meanwhile when a dialog is shown.
  NSModalResponse runModal();

  // Test hook: while set, runModal calls `responder` with the alert instead of showing it and
  // returns its answer. Null restores the default. Main thread.
  using Responder = std::function<NSModalResponse(const NSAlert&)>;
  static void setModalResponderForTesting(Responder responder);

 private:
  std::string messageText_;
  std::string informativeText_;
  NSAlertStyle alertStyle_ = NSAlertStyle::Warning;
  std::vector<std::string> buttons_;
};

}  // namespace appkit
