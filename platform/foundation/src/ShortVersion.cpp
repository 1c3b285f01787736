/*
 * Returns the bundle's CFBundleShortVersionString only when that entry is a string; a missing or
 * non-string entry gives none.
 */
#include "foundation/ShortVersion.h"

namespace foundation {

std::optional<std::string> shortVersionString(const Bundle& bundle) {
  if (const Value* entry = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"))
    if (const auto* text = entry->get<std::string>()) return *text;
  return std::nullopt;
}

std::optional<std::string> mainBundleShortVersionString() {
  return shortVersionString(*Bundle::mainBundle());
}

}  // namespace foundation
