#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "appkit/NSGeometry.h"
#include "foundation/Value.h"

namespace appkit {

// Read access to one archived object of a nib or storyboard: its class and its properties.
// Borrowed: lives only during the initWithCoder: call that receives it.
class NSCoder {
 public:
  NSCoder(std::string className, const foundation::Dictionary& properties)
      : className_(std::move(className)), properties_(properties) {}

  const std::string& className() const { return className_; }
  bool containsValueForKey(std::string_view key) const;
  // decodeObjectForKey: the raw value, or null when absent.
  const foundation::Value* decodeObjectForKey(std::string_view key) const;
  // Typed reads; none when absent or of another kind.
  std::optional<std::string> decodeStringForKey(std::string_view key) const;
  std::optional<std::int64_t> decodeIntegerForKey(std::string_view key) const;
  std::optional<bool> decodeBoolForKey(std::string_view key) const;
  // A rectangle archived as an array of four numbers {x, y, width, height}.
  std::optional<NSRect> decodeRectForKey(std::string_view key) const;

 private:
  std::string className_;
  const foundation::Dictionary& properties_;
};

}  // namespace appkit
