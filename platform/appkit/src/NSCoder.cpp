/*
 * Gives read-only typed access to one object's property dictionary from a nib archive. Each decode
 * returns nothing when the key is missing or holds another type; there is no conversion, except
 * that rectangles accept integer or floating components.
 */
#include "appkit/NSCoder.h"

namespace appkit {

// Points into the coder's own properties, so the pointer is valid only while the coder lives.
const foundation::Value* NSCoder::decodeObjectForKey(std::string_view key) const {
  auto it = properties_.find(std::string(key));
  return it == properties_.end() ? nullptr : &it->second;
}

bool NSCoder::containsValueForKey(std::string_view key) const {
  return decodeObjectForKey(key) != nullptr;
}

std::optional<std::string> NSCoder::decodeStringForKey(std::string_view key) const {
  auto* value = decodeObjectForKey(key);
  // Strict typing: a key holding the integer 1 yields nullopt here, and decodeBoolForKey rejects
  // integers too.
  if (auto* s = value ? value->get<std::string>() : nullptr) return *s;
  return std::nullopt;
}

std::optional<std::int64_t> NSCoder::decodeIntegerForKey(std::string_view key) const {
  auto* value = decodeObjectForKey(key);
  if (auto* i = value ? value->get<std::int64_t>() : nullptr) return *i;
  return std::nullopt;
}

std::optional<bool> NSCoder::decodeBoolForKey(std::string_view key) const {
  auto* value = decodeObjectForKey(key);
  if (auto* b = value ? value->get<bool>() : nullptr) return *b;
  return std::nullopt;
}

// Expects an array of exactly four numbers in NSMakeRect order, x, y, width, height. For example
// [0, 0, 480, 270.5] mixes integers and doubles into a rect; three elements or a string element
// give nullopt.
std::optional<NSRect> NSCoder::decodeRectForKey(std::string_view key) const {
  auto* value = decodeObjectForKey(key);
  auto* array = value ? value->get<foundation::Array>() : nullptr;
  if (!array || array->size() != 4) return std::nullopt;
  double numbers[4];
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& item = (*array)[i];
    if (auto* d = item.get<double>()) {
      numbers[i] = *d;
    } else if (auto* n = item.get<std::int64_t>()) {
      numbers[i] = static_cast<double>(*n);
    } else {
      return std::nullopt;
    }
  }
  return NSMakeRect(numbers[0], numbers[1], numbers[2], numbers[3]);
}

}  // namespace appkit
