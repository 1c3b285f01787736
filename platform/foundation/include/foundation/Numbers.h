#pragma once

#include <string>

namespace foundation {

// Shortest decimal digits that read back as the same value, with a fractional part always
// present ("2.0", "12.5", "0.1", "1e+16", "nan", "inf"). The float overload is shortest for
// 32 bits: 0.1f gives "0.1", not the digits of its widened double.
std::string shortestDescription(double value);
std::string shortestDescription(float value);

}  // namespace foundation
