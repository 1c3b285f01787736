#pragma once

#include <string_view>

namespace foundation {

// Writes one line to standard error the way the platform's system log call does:
// "<date> <time> <process>[<pid>:<thread>] <message>". Safe from any thread; lines never
// interleave.
void NSLog(std::string_view message);

}  // namespace foundation
