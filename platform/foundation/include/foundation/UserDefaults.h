#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Value.h"

namespace foundation {

// The process's user defaults: a dictionary of property-list values kept in memory and saved
// as an XML property list at <config>/<bundle identifier>.plist, where <config> is
// $XDG_CONFIG_HOME or else ~/.config, and the identifier is the main bundle's (the executable's
// name when it has none). Loaded on first use; written atomically (temporary file, rename) by
// synchronize. Every call is safe from any thread.
class UserDefaults {
 public:
  // The process-wide instance for the main bundle. Never null.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // Test hook: forgets the standard instance (without saving), so that the next call loads
  // afresh, e.g. after the test moved $XDG_CONFIG_HOME or changed the main bundle.
  static void resetStandardUserDefaultsForTesting();

  // Defaults stored in the file at `path`; what standardUserDefaults() uses. An empty path
  // keeps them in memory only (synchronize then fails).
  explicit UserDefaults(std::string path);

  void setBool(bool value, std::string_view key);
  void setObject(Value value, std::string_view key);
  void removeObjectForKey(std::string_view key);

  // The value at `key`, or none.
  std::optional<Value> objectForKey(std::string_view key) const;
  // true for a stored true, a non-zero number or the text "YES"/"true"/"1" (any case);
  // false for anything else, absence included.
  bool boolForKey(std::string_view key) const;
  // The text at `key`; a number is given as its decimal text; none for other kinds or absence.
  std::optional<std::string> stringForKey(std::string_view key) const;

  // Saves unsaved changes to the file. False when the file could not be written.
  bool synchronize();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex lock_;  // guards values_ and dirty_, and serialises writes of the file
  Dictionary values_;
  bool dirty_ = false;
};

// <config>/<identifier>.plist for the main bundle, as described above; empty when the user
// has no home folder.
std::string standardUserDefaultsPath();

}  // namespace foundation
