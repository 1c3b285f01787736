#pragma once

#include <optional>
#include <string>

#include "foundation/Bundle.h"

namespace foundation {

// The "CFBundleShortVersionString" entry of the bundle's Info dictionary, unchanged; none when
// the bundle has no Info dictionary or the entry is missing or is not text.
std::optional<std::string> shortVersionString(const Bundle& bundle);
// The same for the main bundle.
std::optional<std::string> mainBundleShortVersionString();

}  // namespace foundation
