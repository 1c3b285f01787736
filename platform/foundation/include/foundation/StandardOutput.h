#pragma once

#include <string_view>

namespace foundation {

// Writes `text` and a line feed to standard output in one write and flushes, so that lines of
// concurrent callers never interleave. Safe from any thread.
void printLine(std::string_view text);

}  // namespace foundation
