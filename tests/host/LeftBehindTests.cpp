// What a render through mattora-host leaves on the machine: its output and its log, nothing in
// the temporary folder or the user's home, with each model the service runs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HostRuns.h"
#include "TestFrames.h"
#include "host/ImageFile.h"

extern char** environ;

namespace host {
namespace {

namespace fs = std::filesystem;

// The names under `folder`, depth first; empty for an empty or missing folder.
std::vector<std::string> contents(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    names.push_back(fs::relative(it->path(), folder).string());
  return names;
}

// This process's environment with each of `replaced` ("NAME=value") in place of the variable
// of that name, and without any variable named in `removed`.
std::vector<std::string> environmentWith(const std::vector<std::string>& replaced,
                                         const std::vector<std::string>& removed) {
  auto named = [](const char* entry, const std::string& name) {
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    bool dropped = false;
    for (const auto& variable : replaced)
      dropped = dropped || named(*entry, variable.substr(0, variable.find('=')));
    for (const auto& name : removed) dropped = dropped || named(*entry, name);
    if (!dropped) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), replaced.begin(), replaced.end());
  return environment;
}

class LeftBehind : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/left-behind-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    for (const auto* folder : {"tmp", "home", "work"}) fs::create_directory(root_ / folder);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

// The runtime under both models records telemetry unless told not to; the service tells it,
// whatever the environment it was started with says.
TEST_F(LeftBehind, ARenderLeavesNothingInTheTemporaryFolderOrTheHome) {
  const fs::path resources = fs::path(MATTORA_SERVICE_BUNDLE) / "Contents" / "Resources";
  const std::pair<const char*, const char*> models[] = {
      {"0", "my_model_1920x1080_V1.mlmodelc"},  // the matting model
      {"1", "selfie_segmentation.onnx"},        // person segmentation
  };
  for (const auto& [type, model] : models)
    if (!fs::exists(resources / model))
      GTEST_SKIP() << model << " is not in the bundle: run scripts/install-deps and build again";

  const fs::path in = root_ / "work" / "in.png";
  ASSERT_TRUE(writePNG(in, codedFrame(64, 36), 8, nullptr));
  const auto environment =
      environmentWith({"TMPDIR=" + (root_ / "tmp").string(), "HOME=" + (root_ / "home").string()},
                      {"ORT_DISABLE_TELEMETRY", "XDG_CACHE_HOME"});
  for (const auto& [type, model] : models) {
    SCOPED_TRACE(std::string("recognition type ") + type);
    const fs::path out = root_ / "work" / (std::string("out-") + type + ".png");
    const auto run =
        runHost({"render", in, out, "--param", std::string("1001=") + type}, {}, {}, environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(contents(root_ / "tmp"), std::vector<std::string>{});
    EXPECT_EQ(contents(root_ / "home"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace host
