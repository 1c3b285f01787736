/*
 * Keeps a process's preferences in memory and persists them as an XML property list under the
 * user's config folder. standardUserDefaults builds one shared instance, named after the main
 * bundle's identifier or else the executable's file name. The constructor loads any stored
 * dictionary, setters mark the store dirty, and synchronize writes only when dirty. Each instance
 * guards its map and flag with its own lock, and the shared pointer has a separate one.
 */
#include "foundation/UserDefaults.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "foundation/Bundle.h"
#include "foundation/Numbers.h"

namespace foundation {

namespace {

std::mutex standardLock;  // guards standardInstance; taken before no other lock
std::shared_ptr<UserDefaults> standardInstance;

// Uses XDG_CONFIG_HOME only when it is absolute, otherwise HOME or the password entry plus
// "/.config".
std::string configFolder() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  std::string homeDir = home && *home ? home : "";
  if (homeDir.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) homeDir = pw->pw_dir;
  }
  // Without a home there is no private place to keep them: the defaults then live in memory.
  return homeDir.empty() ? std::string() : homeDir + "/.config";
}

// A file name from the identifier: path separators and leading dots cannot lead elsewhere.
std::string fileNameFor(std::string identifier) {
  // E.g. "../a" becomes ".._a", then "_a", giving "_a.plist".
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  while (!identifier.empty() && identifier.front() == '.') identifier.erase(identifier.begin());
  // An empty or all-dots identifier still gives a file name.
  if (identifier.empty()) identifier = "defaults";
  return identifier + ".plist";
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// An empty result, when no config folder exists, makes the shared instance keep its values in
// memory only.
std::string standardUserDefaultsPath() {
  auto main = Bundle::mainBundle();
  std::string identifier = main->bundleIdentifier().value_or("");
  if (identifier.empty()) {
    std::string executable = main->executablePath();
    if (executable.empty()) {
      char buffer[4096];
      // readlink adds no terminator, so the returned length is used directly.
      ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
      if (n > 0) executable.assign(buffer, static_cast<size_t>(n));
    }
    identifier = std::filesystem::path(executable).filename().string();
  }
  const std::string folder = configFolder();
  return folder.empty() ? std::string() : folder + "/" + fileNameFor(identifier);
}

// Created on first call under the lock; later calls share it until the reset.
std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  std::lock_guard guard(standardLock);
  if (!standardInstance)
    standardInstance = std::make_shared<UserDefaults>(standardUserDefaultsPath());
  return standardInstance;
}

// Holders of the old instance keep it; the next call builds a new one that reads the file again.
void UserDefaults::resetStandardUserDefaultsForTesting() {
  std::lock_guard guard(standardLock);
  standardInstance.reset();
}

// An empty path skips loading; a missing file or a root that is no dictionary starts empty, with
// no error.
UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  if (auto stored = readPropertyList(path_))
    if (auto* dict = stored->get<Dictionary>()) values_ = std::move(*dict);
}

void UserDefaults::setBool(bool value, std::string_view key) { setObject(Value(value), key); }

// Any set marks the store dirty, even one that stores an equal value.
void UserDefaults::setObject(Value value, std::string_view key) {
  std::lock_guard guard(lock_);
  values_[std::string(key)] = std::move(value);
  dirty_ = true;
}

void UserDefaults::removeObjectForKey(std::string_view key) {
  std::lock_guard guard(lock_);
  // Only removing a key that existed marks the store dirty.
  dirty_ |= values_.erase(std::string(key)) > 0;
}

std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard guard(lock_);
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::nullopt;
  // Returns a copy, so the caller holds nothing inside the locked map.
  return it->second;
}

// Bools as stored, numbers when nonzero, strings "YES" or "true" in any case or exactly "1"; so
// "yes" is true and "2" false.
bool UserDefaults::boolForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return false;
  if (auto* b = value->get<bool>()) return *b;
  if (auto* i = value->get<std::int64_t>()) return *i != 0;
  if (auto* d = value->get<double>()) return *d != 0;
  if (auto* s = value->get<std::string>())
    return equalsIgnoringCase(*s, "YES") || equalsIgnoringCase(*s, "true") || *s == "1";
  return false;
}

// Numbers are formatted as text; bools and other kinds give none.
std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  auto value = objectForKey(key);
  if (!value) return std::nullopt;
  if (auto* s = value->get<std::string>()) return *s;
  if (auto* i = value->get<std::int64_t>()) return std::to_string(*i);
  if (auto* d = value->get<double>()) return shortestDescription(*d);
  return std::nullopt;
}

// True with nothing to write, even without a path. A failed write leaves the store dirty, so a
// later call retries. A failure to create the folder is ignored, and the write then fails instead.
bool UserDefaults::synchronize() {
  std::lock_guard guard(lock_);
  if (!dirty_) return true;
  if (path_.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  if (!writePropertyList(path_, Value(values_))) return false;
  dirty_ = false;
  return true;
}

}  // namespace foundation
