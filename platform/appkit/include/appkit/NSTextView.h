#pragma once

#include <memory>
#include <string>

#include "appkit/NSView.h"

namespace appkit {

// A multi-line text area (read-only unless made editable). Main thread.
class NSTextView : public NSView {
 public:
  static std::shared_ptr<NSTextView> create(NSRect frame = {});
  // Reads "frame", "hidden", "string" and "editable".
  static std::shared_ptr<NSTextView> createWithCoder(const NSCoder& coder);
  std::string className() const override { return "NSTextView"; }

  std::string string() const;
  void setString(const std::string& text);
  bool isEditable() const;
  void setEditable(bool editable);

 private:
  explicit NSTextView(NSRect frame);
};

}  // namespace appkit
