#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace host {

// A service bundle in the temporary folder standing in for the real one: its Info.plist copied,
// its executable linked, and each resource and the Frameworks folder linked to the real
// bundle's, so that a test may replace or remove resources; removed with the object.
class BundleCopy {
 public:
  explicit BundleCopy(const std::string& name) {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".xpc");
    fs::remove_all(root_);
    const fs::path original = MATTORA_SERVICE_BUNDLE;
    fs::create_directories(root_ / "Contents/MacOS");
    fs::create_directories(root_ / "Contents/Resources");
    fs::copy_file(original / "Contents/Info.plist", root_ / "Contents/Info.plist");
    // The service finds its bundle from its own path: a hard link keeps it here.
    const auto executable = "Contents/MacOS/Mattora-XPC-Service";
    std::error_code ec;
    fs::create_hard_link(original / executable, root_ / executable, ec);
    if (ec) fs::copy_file(original / executable, root_ / executable);
    // The executable loads the libraries the bundle carries relative to itself.
    fs::create_directory_symlink(original / "Contents/Frameworks", root_ / "Contents/Frameworks");
    for (const auto& entry : fs::directory_iterator(original / "Contents/Resources"))
      fs::create_symlink(entry.path(), root_ / "Contents/Resources" / entry.path().filename());
  }
  ~BundleCopy() { std::filesystem::remove_all(root_); }
  BundleCopy(const BundleCopy&) = delete;
  BundleCopy& operator=(const BundleCopy&) = delete;

  std::filesystem::path resource(const std::string& name) const {
    return root_ / "Contents/Resources" / name;
  }
  std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

}  // namespace host
