#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Value.h"

namespace foundation {

// A folder with the platform's bundle layout: Contents/Info.plist, Contents/MacOS/<executable>,
// Contents/Resources/ with <language>.lproj/ folders. Immutable after loading except for the
// cache of strings tables, which is guarded by an internal lock: safe from any thread.
class Bundle {
 public:
  // The bundle that contains the running executable; for an executable outside any bundle,
  // the folder that holds it. Never null.
  static std::shared_ptr<Bundle> mainBundle();
  // The bundle whose executable or library holds the code at `address` (pass the address of
  // a function of the class): how a class finds its own bundle.
  static std::shared_ptr<Bundle> bundleForAddress(const void* address);
  // A bundle at an explicit path, or null when there is no folder there.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);
  // Test hook: makes mainBundle() (and bundleForAddress for code outside any bundle) give the
  // bundle at `path`; an empty path restores the default.
  static void setMainBundlePathForTesting(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  std::string resourcePath() const;
  std::string executablePath() const;
  std::optional<std::string> bundleIdentifier() const;

  // Info.plist (XML or binary) as a dictionary; empty when the bundle has none.
  const Dictionary& infoDictionary() const { return info_; }
  // Why Info.plist could not be read (the system's reason or what is wrong with its text);
  // empty when it was read.
  const std::string& infoDictionaryError() const { return infoError_; }
  const Value* objectForInfoDictionaryKey(std::string_view key) const;

  // Path of `name`.`type` in Resources/, looked for first in the preferred language's .lproj,
  // then the development region's, then Resources/ itself. None when absent.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const;
  // The same as a file URL ("file:///...").
  std::optional<std::string> URLForResource(std::string_view name,
                                            std::string_view extension) const;

  // The translation of `key` in table `table` ("Localizable" when empty) for the preferred
  // language. Without an entry: `value` when it is non-empty, else the key itself.
  std::string localizedStringForKey(std::string_view key, std::string_view value = {},
                                    std::string_view table = {}) const;
  // Every entry of table `table` ("Localizable" when empty) of one localization, read afresh;
  // empty when that localization has no such table.
  std::map<std::string, std::string> stringsTable(std::string_view table,
                                                  std::string_view localization) const;

  // The .lproj languages the bundle has, and the one chosen for the user's locale.
  std::vector<std::string> localizations() const;
  std::string preferredLocalization() const;

  explicit Bundle(std::string path);
  ~Bundle();
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

 private:
  struct Tables;
  std::string path_;
  Dictionary info_;
  std::string infoError_;
  std::unique_ptr<Tables> tables_;
};

// The user's languages in order of preference, as bundle localisation names ("zh_CN.UTF-8"
// gives "zh-Hans", "en_US" gives "en"): the messages locale (the first non-empty of LC_ALL,
// LC_MESSAGES and LANG), preceded by LANGUAGE's list unless that locale is C or POSIX. Empty
// for the C locale.
std::vector<std::string> preferredLanguages();

// Reads a property list file (XML or binary). None when unreadable or malformed, with the
// reason in *error when given: the system's, or what is wrong with the text.
std::optional<Value> readPropertyList(const std::string& path, std::string* error = nullptr);
std::optional<Value> parsePropertyList(std::string_view bytes);
// Writes `value` as an XML property list, atomically (temporary file, then rename).
bool writePropertyList(const std::string& path, const Value& value);

}  // namespace foundation
