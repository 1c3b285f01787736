/*
 * Turns doubles and floats into the shortest text that reads back the same, with "nan", "inf" and
 * "-inf" as words and ".0" added to whole numbers.
 */
#include "foundation/Numbers.h"

#include <charconv>
#include <cmath>

namespace foundation {

namespace {
template <class T>
std::string shortest(T value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, end);
  // Plain notation up to 2^53 as the platform prints it; exponent form beyond.
  const T magnitude = std::fabs(value);
  // 1e15 prints as "1e+15", is redone in fixed form as "1000000000000000" and then gets ".0"; 1e16
  // keeps its exponent.
  if (text.find('e') != std::string::npos && magnitude >= T(1e-4) && magnitude < T(1e16)) {
    auto [e2, ec2] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    text.assign(buffer, e2);
  }
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::string shortestDescription(double value) { return shortest(value); }
std::string shortestDescription(float value) { return shortest(value); }

}  // namespace foundation
