#pragma once

#include <cstdint>
#include <string>

#include "foundation/Error.h"

namespace coreml {

// Domain of every error this layer reports.
inline constexpr const char* MLModelErrorDomain = "com.apple.CoreML";

// Error codes, with the platform's numbers.
enum class MLModelError : std::int64_t {
  Generic = 0,      // the runtime failed while running a valid model
  FeatureType = 1,  // an input missing, or of the wrong kind, size, shape or format
  IO = 3,           // the compiled model folder or one of its files cannot be read
  Parameters = 7,   // a model or description that is not valid, or that does not match
};

// An error of this layer's domain.
foundation::Error makeError(MLModelError code, std::string description);

}  // namespace coreml
