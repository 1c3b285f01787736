#pragma once

#include <cstdint>
#include <string>

#include "foundation/Error.h"

namespace host {

inline constexpr const char* kHostErrorDomain = "MattoraHostErrorDomain";

enum class HostError : std::int64_t {
  ServiceNotFound = 1,   // no bundle or no executable where the host looked
  LaunchFailed = 2,      // the process could not be started
  ServiceDied = 3,       // the service process quit or closed its connection
  TimedOut = 4,          // the service did not answer in time
  InvalidReply = 5,      // the reply lacks what the request promised
  UnknownParameter = 6,  // no registered parameter has that ID
  InvalidValue = 7,      // wrong kind, out of range or unreadable text
  NoParameters = 8,      // the parameter list has not been read yet
};

foundation::Error makeHostError(HostError code, std::string description);
bool isHostError(const foundation::Error& error, HostError code);

}  // namespace host
