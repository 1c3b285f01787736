/*
 * Wraps an MLModelError code and its description into a foundation::Error in MLModelErrorDomain.
 */
#include "coreml/MLModelError.h"

namespace coreml {

foundation::Error makeError(MLModelError code, std::string description) {
  return foundation::Error{MLModelErrorDomain, static_cast<std::int64_t>(code),
                           std::move(description)};
}

}  // namespace coreml
