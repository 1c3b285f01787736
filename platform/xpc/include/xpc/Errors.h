#pragma once

#include <cstdint>
#include <string>

#include "foundation/Error.h"

namespace xpc {

inline constexpr const char* kXPCErrorDomain = "XPCErrorDomain";

// Why a message or a connection failed.
enum class ErrorCode : std::int64_t {
  ConnectionInterrupted = 1,  // the peer went away; calls in flight and later calls fail
  ConnectionInvalid = 2,      // the connection was cancelled or never worked
  MalformedMessage = 3,       // bytes that are not a well-formed message
  MessageTooLarge = 4,        // over the size or descriptor limit
  TimedOut = 5,               // the peer said nothing about a request for the caller's timeout
  UnsupportedObject = 6,      // a value that cannot travel (e.g. nesting too deep)
  NoProgress = 7,             // the peer's work on a request did not move for the timeout
};

foundation::Error makeError(ErrorCode code, std::string description);
bool isError(const foundation::Error& error, ErrorCode code);

}  // namespace xpc
