#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "foundation/Bundle.h"
#include "nlohmann/json.hpp"

namespace mattingtest {

// The synthetic matting model (tests/coreml/make_test_model.py), 1920x1080:
// pha = clip(red + 0.25 * mean(r1i), 0, 1), r1o = r1i + 1, r3o = r3i + 2, r4o = r4i + 3.
inline const std::filesystem::path kTinyModel =
    std::filesystem::path(MATTORA_TEST_MODELS_DIR) / "tiny.mlmodelc";

inline std::filesystem::path cacheDirectory() {
  if (const char* dir = std::getenv("MATTORA_CACHE_DIR"); dir && *dir) return dir;
  return MATTORA_CACHE_DIR;
}

// A bundle folder that the code finds as its own for the test's lifetime, with or without the
// resource "my_model_1920x1080_V1.mlmodelc".
class ModelBundle {
 public:
  ModelBundle() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("matting-bundle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(resources());
    foundation::Bundle::setMainBundlePathForTesting(path_.string());
  }
  ~ModelBundle() {
    foundation::Bundle::setMainBundlePathForTesting("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ModelBundle(const ModelBundle&) = delete;
  ModelBundle& operator=(const ModelBundle&) = delete;

  std::filesystem::path resources() const { return path_ / "Contents" / "Resources"; }
  std::filesystem::path modelFolder() const {
    return resources() / "my_model_1920x1080_V1.mlmodelc";
  }
  // Puts a copy of `model` into the bundle, its description changed by `change`.
  void addModel(const std::filesystem::path& model,
                const std::function<void(nlohmann::json&)>& change = {}) {
    std::filesystem::copy(model, modelFolder(), std::filesystem::copy_options::recursive);
    if (!change) return;
    std::ifstream in(modelFolder() / "description.json");
    auto description = nlohmann::json::parse(in);
    change(description);
    std::ofstream(modelFolder() / "description.json", std::ios::trunc) << description.dump();
  }
  // Makes the model at `model` the bundle's without copying it.
  void linkModel(const std::filesystem::path& model) {
    std::filesystem::create_directory_symlink(model, modelFolder());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace mattingtest
