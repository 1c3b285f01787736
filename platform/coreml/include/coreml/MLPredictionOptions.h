#pragma once

namespace coreml {

// Settings of one prediction; a default-made value holds the platform's defaults.
struct MLPredictionOptions {
  bool usesCPUOnly = false;
};

}  // namespace coreml
