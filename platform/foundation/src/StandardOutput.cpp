#include "foundation/StandardOutput.h"

#include <cstdio>
#include <string>

namespace foundation {

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // stdio locks the stream for the whole call, so one call is one uninterrupted line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace foundation
