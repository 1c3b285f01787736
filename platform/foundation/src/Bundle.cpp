/*
 * Finds a bundle folder from an executable's path, reads its Contents/Info.plist into a
 * dictionary, and resolves resources and strings tables under Contents/Resources and its
 * <name>.lproj folders. The main bundle is built once under mainLock and shared until a test path
 * resets it. Other bundles are new objects on each request. The localization is chosen on each
 * call, from the locale environment variables matched against the .lproj folders on disk.
 * localizedStringForKey instead keeps each table it first loads for the life of the Bundle.
 */
#include "foundation/Bundle.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "foundation/StringsTable.h"

namespace foundation {

namespace fs = std::filesystem;

// Per-bundle cache of parsed strings tables; it sits behind a pointer so the const lookup methods
// can fill it.
struct Bundle::Tables {
  std::mutex lock;  // guards byName; taken alone, never while calling out
  // Table name to its entries. A table that found no readable file is stored as an empty map, so
  // it is not searched for again.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> byName;
};

namespace {

// State read by mainBundle and replaced by setMainBundlePathForTesting.
std::mutex mainLock;  // guards testMainPath and cachedMain
std::string testMainPath;
std::shared_ptr<Bundle> cachedMain;

// stat follows symbolic links, so a link to a directory counts as a directory here and a link to a
// file counts as a file in isFile.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The bundle folder of an executable at <bundle>/Contents/MacOS/<name>; otherwise the folder
// that holds the file.
std::string bundlePathForBinary(const std::string& binary) {
  // weakly_canonical resolves links and "..", so "/opt/A.app/Contents/MacOS/app" gives
  // "/opt/A.app", while "/usr/bin/tool" gives "/usr/bin".
  fs::path p = fs::weakly_canonical(fs::path(binary));
  fs::path macos = p.parent_path();
  if (macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents")
    return macos.parent_path().parent_path().string();
  return macos.string();
}

// Same test as bundlePathForBinary, answering only whether the binary sits in Contents/MacOS.
bool isInsideBundle(const std::string& binary) {
  fs::path macos = fs::weakly_canonical(fs::path(binary)).parent_path();
  return macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents";
}

std::string executablePathOfProcess() {
  char buffer[PATH_MAX];
  // readlink does not NUL-terminate, so the returned length bounds the string; on failure the path
  // is ".".
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(".");
}

// "zh_CN.UTF-8@x" -> "zh-Hans"; "en_US" -> "en"; "C" and "POSIX" give nothing.
std::optional<std::string> localizationForLocale(std::string locale) {
  // Drops the codeset and the modifier, e.g. "de_DE.UTF-8" becomes "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::replace(locale.begin(), locale.end(), '-', '_');
  std::string language = locale.substr(0, locale.find('_'));
  // Only the language survives outside Chinese, e.g. "pt_BR" gives "pt"; rest is empty when there
  // is no '_'.
  std::string rest = locale.size() > language.size() ? locale.substr(language.size() + 1) : "";
  if (language == "zh") {
    if (rest == "TW" || rest == "HK" || rest == "MO" || rest == "Hant") return "zh-Hant";
    return "zh-Hans";
  }
  return language;
}

}  // namespace

// Localization names in preference order, without duplicates; empty when the effective locale is
// unset, C or POSIX.
std::vector<std::string> preferredLanguages() {
  std::vector<std::string> result;
  auto add = [&](std::string_view value) {
    auto loc = localizationForLocale(std::string(value));
    if (loc && std::find(result.begin(), result.end(), *loc) == result.end())
      result.push_back(*loc);
  };
  // The messages locale is the first set of LC_ALL, LC_MESSAGES and LANG; an empty variable
  // counts as unset and the ones after a set one do not count at all.
  std::string_view effective;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      effective = value;
      break;
    }
  }
  // With LANG=C and LANGUAGE=fr the result is empty, because LANGUAGE is ignored here.
  if (!localizationForLocale(std::string(effective))) return result;  // C, POSIX or none
  // LANGUAGE lists preferences ahead of that locale, but only when it is not C (as gettext).
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string_view rest(list);
    // Splits on ':'; empty pieces map to nothing and are skipped. "fr:de_DE" adds "fr", then "de",
    // then the effective locale.
    for (auto end = rest.find(':'); !rest.empty(); end = rest.find(':')) {
      add(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  // The effective locale comes last and is dropped if LANGUAGE already named it.
  add(effective);
  return result;
}

Bundle::Bundle(std::string path) : path_(std::move(path)), tables_(std::make_unique<Tables>()) {
  // When the plist cannot be read, info_ stays empty and only infoError_ tells why.
  if (auto info = readPropertyList(path_ + "/Contents/Info.plist", &infoError_)) {
    if (auto* dict = info->get<Dictionary>())
      info_ = std::move(*dict);
    else
      infoError_ = "its top level is not a dictionary";
  }
}

Bundle::~Bundle() = default;

// Created on first use; every caller gets the same object until setMainBundlePathForTesting clears
// it.
std::shared_ptr<Bundle> Bundle::mainBundle() {
  std::lock_guard guard(mainLock);
  if (!cachedMain) {
    std::string path =
        testMainPath.empty() ? bundlePathForBinary(executablePathOfProcess()) : testMainPath;
    cachedMain = std::make_shared<Bundle>(path);
  }
  return cachedMain;
}

void Bundle::setMainBundlePathForTesting(const std::string& path) {
  std::lock_guard guard(mainLock);
  testMainPath = path;
  // The next mainBundle call builds a new object; callers that hold the old pointer keep the old
  // bundle. An empty path goes back to the executable's own bundle.
  cachedMain.reset();
}

// Falls back to the main bundle when dladdr fails or the binary is not inside Contents/MacOS.
std::shared_ptr<Bundle> Bundle::bundleForAddress(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) && info.dli_fname && *info.dli_fname) {
    std::string binary = info.dli_fname;
    // The main program reports its name as given at exec time; resolve it properly.
    if (binary.find('/') == std::string::npos) binary = executablePathOfProcess();
    if (isInsideBundle(binary)) {
      std::string path = bundlePathForBinary(binary);
      auto main = mainBundle();
      // Returns the cached main object when the paths match, so it shares the strings cache;
      // otherwise each call builds a fresh Bundle.
      if (main->bundlePath() == path) return main;
      return std::make_shared<Bundle>(path);
    }
  }
  return mainBundle();
}

// nullptr unless the path is an existing directory; the stored path is canonicalized.
std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (!isDirectory(path)) return nullptr;
  return std::make_shared<Bundle>(fs::weakly_canonical(path).string());
}

std::string Bundle::resourcePath() const { return path_ + "/Contents/Resources"; }

// Empty when CFBundleExecutable is missing or not a string.
std::string Bundle::executablePath() const {
  auto* name = info_.count("CFBundleExecutable") ? info_.at("CFBundleExecutable").get<std::string>()
                                                 : nullptr;
  return name ? path_ + "/Contents/MacOS/" + *name : std::string();
}

std::optional<std::string> Bundle::bundleIdentifier() const {
  if (auto* v = objectForInfoDictionaryKey("CFBundleIdentifier"))
    if (auto* s = v->get<std::string>()) return *s;
  return std::nullopt;
}

// The pointer lives as long as this Bundle, because info_ is not changed after construction.
const Value* Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  auto it = info_.find(std::string(key));
  return it == info_.end() ? nullptr : &it->second;
}

std::vector<std::string> Bundle::localizations() const {
  std::vector<std::string> result;
  std::error_code ec;
  // A missing Resources folder only sets ec and yields an empty list. The size test rejects a
  // folder named just ".lproj".
  for (const auto& entry : fs::directory_iterator(resourcePath(), ec)) {
    auto name = entry.path().filename().string();
    if (entry.is_directory() && name.size() > 6 && name.ends_with(".lproj"))
      result.push_back(name.substr(0, name.size() - 6));
  }
  std::sort(result.begin(), result.end());
  return result;
}

// Tries each preferred language as an exact name, then by base language, then the development
// region (default "en"), then the first folder alphabetically. With no languages and folders
// ["de","fr"] it gives "de"; with no folders it gives the region even though no folder exists.
std::string Bundle::preferredLocalization() const {
  auto available = localizations();
  auto has = [&](const std::string& l) {
    return std::find(available.begin(), available.end(), l) != available.end();
  };
  for (const auto& wanted : preferredLanguages()) {
    if (has(wanted)) return wanted;
    // "zh-Hans" also matches a plain "zh" folder, and the other way round.
    std::string base = wanted.substr(0, wanted.find('-'));
    for (const auto& l : available)
      if (l.substr(0, l.find('-')) == base) return l;
  }
  std::string development = "en";
  if (auto* v = objectForInfoDictionaryKey("CFBundleDevelopmentRegion"))
    if (auto* s = v->get<std::string>()) development = *s;
  if (has(development) || available.empty()) return development;
  return available.front();
}

std::optional<std::string> Bundle::pathForResource(std::string_view name,
                                                   std::string_view type) const {
  // Rejects ".." anywhere in the name, even inside "a..b".
  if (name.empty() || name.find("..") != std::string_view::npos) return std::nullopt;
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  // Search order: preferred .lproj, then development region .lproj, then Resources itself. The
  // first existing entry of any kind wins, a folder included.
  std::vector<std::string> folders{resourcePath() + "/" + preferredLocalization() + ".lproj"};
  if (auto* v = objectForInfoDictionaryKey("CFBundleDevelopmentRegion"))
    if (auto* s = v->get<std::string>()) folders.push_back(resourcePath() + "/" + *s + ".lproj");
  folders.push_back(resourcePath());
  for (const auto& folder : folders) {
    std::string candidate = folder + "/" + file;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> Bundle::URLForResource(std::string_view name,
                                                  std::string_view extension) const {
  auto path = pathForResource(name, extension);
  if (!path) return std::nullopt;
  // Same lookup as pathForResource; the absolute path is only prefixed.
  return "file://" + *path;
}

std::string Bundle::localizedStringForKey(std::string_view key, std::string_view value,
                                          std::string_view table) const {
  // Returns the translation, else value when non-empty, else the key itself.
  std::string tableName = table.empty() ? "Localizable" : std::string(table);
  std::lock_guard guard(tables_->lock);
  auto it = tables_->byName.find(tableName);
  // The first request for a table fixes its contents: later changes to languages or files do not
  // reach a table that is already cached.
  if (it == tables_->byName.end()) {
    std::map<std::string, std::string> entries;
    for (const auto& folder :
         {resourcePath() + "/" + preferredLocalization() + ".lproj", resourcePath()}) {
      std::string file = folder + "/" + tableName + ".strings";
      if (!isFile(file)) continue;
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto parsed = parseStringsTable(bytes);
      if (!parsed.error) {
        entries = std::move(parsed.entries);
        break;
      }
    }
    it = tables_->byName.emplace(tableName, std::move(entries)).first;
  }
  auto entry = it->second.find(std::string(key));
  if (entry != it->second.end()) return entry->second;
  return value.empty() ? std::string(key) : std::string(value);
}

// Uncached read of one exact localization with no fallback; empty when the name is empty, contains
// '/', the file is missing or the file fails to parse.
std::map<std::string, std::string> Bundle::stringsTable(std::string_view table,
                                                        std::string_view localization) const {
  const std::string file = resourcePath() + "/" + std::string(localization) + ".lproj/" +
                           (table.empty() ? std::string("Localizable") : std::string(table)) +
                           ".strings";
  if (localization.empty() || localization.find('/') != std::string_view::npos || !isFile(file))
    return {};
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parseStringsTable(bytes);
  if (parsed.error) return {};
  return std::move(parsed.entries);
}

}  // namespace foundation
