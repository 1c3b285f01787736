#pragma once

#include <set>
#include <string>

namespace coreml {

// Settings of one prediction; a default-made value holds the platform's defaults.
struct MLPredictionOptions {
  bool usesCPUOnly = false;
  // The outputs to fetch, by name; empty fetches every output the model declares. An output
  // left out is absent from the result, and the network skips the work that only it needs.
  std::set<std::string> outputFeatureNames;
};

}  // namespace coreml
