#pragma once

#include <cstdint>

namespace coreml {

// Which processors a model may use, with the platform's numbers. This machine runs every
// model on the CPU whatever is chosen.
enum class MLComputeUnits : std::int32_t {
  CPUOnly = 0,
  CPUAndGPU = 1,
  All = 2,
  CPUAndNeuralEngine = 3,
};

// Settings of a model load; a default-made value holds the platform's defaults.
struct MLModelConfiguration {
  MLComputeUnits computeUnits = MLComputeUnits::All;
  bool allowLowPrecisionAccumulationOnGPU = false;
};

}  // namespace coreml
