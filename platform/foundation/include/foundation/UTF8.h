#pragma once

#include <string_view>

namespace foundation {

// Whether `bytes` are well-formed UTF-8: shortest forms only, no surrogate code points,
// nothing above U+10FFFF. An empty text is valid.
bool isValidUTF8(std::string_view bytes);

}  // namespace foundation
