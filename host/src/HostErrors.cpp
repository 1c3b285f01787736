/*
 * Builds errors in the host's own domain and recognizes them, storing each HostError code as a
 * 64-bit integer.
 */
#include "host/HostErrors.h"

namespace host {

foundation::Error makeHostError(HostError code, std::string description) {
  return foundation::Error{kHostErrorDomain, static_cast<std::int64_t>(code),
                           std::move(description)};
}

bool isHostError(const foundation::Error& error, HostError code) {
  // The domain must match too.
  return error.domain == kHostErrorDomain && error.code == static_cast<std::int64_t>(code);
}

}  // namespace host
