#pragma once

// A service bundle whose executable is a shell script, for services that start processes of
// their own and never answer.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace host {

// "<name>-<pid>.xpc" in the temporary folder, listing the test plug-in class, whose executable
// runs `script` with /bin/sh; removed with the object. The script finds the bundle's folder in
// $BUNDLE_FOLDER.
class ScriptBundle {
 public:
  ScriptBundle(const std::string& name, const std::string& script) {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".xpc");
    fs::remove_all(root_);
    fs::create_directories(root_ / "Contents/MacOS");
    std::ofstream(root_ / "Contents/Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Script-Service</string>
  <key>ProPlugPlugInList</key>
  <array><dict><key>className</key><string>TestPlugIn</string></dict></array>
</dict>
</plist>
)";
    const fs::path executable = root_ / "Contents/MacOS/Script-Service";
    std::ofstream(executable) << "#!/bin/sh\nBUNDLE_FOLDER='" << root_.string() << "'\n" << script;
    fs::permissions(executable, fs::perms::owner_all);
  }
  ~ScriptBundle() { std::filesystem::remove_all(root_); }
  ScriptBundle(const ScriptBundle&) = delete;
  ScriptBundle& operator=(const ScriptBundle&) = delete;

  std::string path() const { return root_.string(); }
  std::filesystem::path file(const std::string& name) const { return root_ / name; }

 private:
  std::filesystem::path root_;
};

// A script that starts `sleep 1000`, notes its pid in $BUNDLE_FOLDER/sleep.pid and waits for
// it: a service that never answers and leaves a process behind if only it is killed.
inline constexpr const char* kSleepingScript =
    "sleep 1000 &\necho $! > \"$BUNDLE_FOLDER/sleep.pid.tmp\"\n"
    "mv \"$BUNDLE_FOLDER/sleep.pid.tmp\" \"$BUNDLE_FOLDER/sleep.pid\"\nwait\n";

// The number in the file at `path` once it exists, waiting up to `seconds`; 0 if it never
// comes.
inline pid_t waitForPidFile(const std::filesystem::path& path, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    pid_t pid = 0;
    if (std::ifstream(path) >> pid) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

// Whether process `pid` has ended (gone, or a zombie no one has reaped yet), waiting up to
// `seconds` for it to.
inline bool processEnds(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace host
