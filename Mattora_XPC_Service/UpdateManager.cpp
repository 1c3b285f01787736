#include "UpdateManager.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>

#include "appkit/NSAlert.h"
#include "appkit/NSWorkspace.h"
#include "foundation/Bundle.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Numbers.h"
#include "foundation/ShortVersion.h"
#include "foundation/StandardOutput.h"
#include "foundation/URL.h"
#include "foundation/URLFetch.h"
#include "foundation/UserDefaults.h"

namespace {

constexpr const char* kPagesRoute = "/wp-json/wp/v2/pages?slug=";
constexpr const char* kProductPagePath = "/mattoraai";
// Keys of the two texts whose wording is ours.
constexpr const char* kReleaseNotesLabelKey = "更新内容";
constexpr const char* kDismissButtonKey = "下次再说";
constexpr std::int64_t kAlertDelayNanoseconds = 2 * dispatch::kNSecPerSec;

// NSLocalizedString(key, table "Localizable_upate", main bundle, the key as fallback).
std::string L(const char* key) {
  return foundation::Bundle::mainBundle()->localizedStringForKey(key, key,
                                                                 UpdateManager::kStringsTable);
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The POSIX locale, made once and kept for the process: full stop as decimal point whatever
// the process locale says.
locale_t posixLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// "https://" then a host (name, IPv4 or bracketed IPv6) and an optional port; nothing else.
bool isSiteAddress(const std::string& text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() <= scheme.size() || text.compare(0, scheme.size(), scheme) != 0) return false;
  for (size_t i = scheme.size(); i < text.size(); ++i) {
    char c = text[i];
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  auto url = foundation::URL::URLWithString(text);
  return url && url->scheme() == "https" && !url->host().empty();
}

// The 32-bit float nearest to `value` (round to nearest, ties to even), infinity beyond the
// largest float: what the hardware conversion gives, without the undefined behaviour that C++
// attaches to converting an out-of-range double.
float nearestFloat(double value) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two rounds away, to infinity.
  const double overflow = kLargest + std::ldexp(1.0, 103);
  const float sign = value > 0 ? 1.0f : -1.0f;
  if (std::fabs(value) >= overflow) return sign * std::numeric_limits<float>::infinity();
  if (std::fabs(value) > kLargest) return sign * std::numeric_limits<float>::max();
  return static_cast<float>(value);
}

}  // namespace

std::optional<float> versionNumberFromText(const std::string& text) {
  if (text.empty() || isBlank(text.front())) return std::nullopt;
  const locale_t locale = posixLocale();
  if (locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  char* end = nullptr;
  const float value = strtof_l(text.c_str(), &end, locale);
  // An embedded NUL stops strtof early, so it also counts as trailing characters.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> UpdateManager::makerSiteAddress() {
  const foundation::Value* setting =
      foundation::Bundle::mainBundle()->objectForInfoDictionaryKey(kSiteAddressKey);
  if (!setting) return std::string(kDefaultSiteAddress);
  const auto* text = setting->get<std::string>();
  if (!text || !isSiteAddress(*text)) return std::nullopt;
  return *text;
}

std::string UpdateManager::siteAddressWithPath(const std::string& path) {
  return makerSiteAddress().value_or("") + path;
}

UpdateManager::UpdateManager()
    : appID_APP_STORE(),
      to_url_APP_STORE(),
      appID_license("mattora"),
      to_url_license(siteAddressWithPath(kProductPagePath)),
      group(dispatch::Group::create()),
      queue(dispatch::Queue::create("com.apple.UpdateManager",
                                    dispatch::QueueAttribute::Concurrent)) {}

std::shared_ptr<UpdateManager> UpdateManager::init() {
  std::shared_ptr<UpdateManager> manager(new UpdateManager());
  manager->queue->async(*manager->group, [manager] { manager->updateCheckTask(); });
  return manager;
}

void UpdateManager::updateCheckTask() {
  checkForUpdate();
  foundation::printLine("检测更新");
}

std::optional<foundation::Array> UpdateManager::parseJSONArray(const std::string& text) {
  auto value = foundation::JSONObjectWithData(text);
  if (!value) return std::nullopt;
  auto* array = value->get<foundation::Array>();
  if (!array) return std::nullopt;
  return std::move(*array);
}

void UpdateManager::checkForUpdate() {
  // The pages of the maker's site that carry our slug.
  auto url = foundation::URL::URLWithString(siteAddressWithPath(kPagesRoute) + appID_license);
  if (!url) return;
  auto text = foundation::stringWithContentsOfURL(*url);
  if (!text) return;

  // The version record of the last page.
  auto pages = parseJSONArray(*text);
  if (!pages || pages->empty()) return;
  const auto* page = pages->back().get<foundation::Dictionary>();
  if (!page) return;
  auto acf = page->find("acf");
  if (acf == page->end() || !acf->second.is<foundation::Dictionary>()) return;
  const auto& record = *acf->second.get<foundation::Dictionary>();
  auto version = record.find("mac_version");
  if (version == record.end()) return;
  double remoteValue;
  if (const auto* d = version->second.get<double>()) {
    remoteValue = *d;
  } else if (const auto* i = version->second.get<std::int64_t>()) {
    remoteValue = static_cast<double>(*i);
  } else {
    return;  // a string, even of digits, a boolean, null, an object or an array
  }
  const float remoteVersion = nearestFloat(remoteValue);
  std::string releaseNotes;
  auto notes = record.find("mac_new_content");
  if (notes != record.end())
    if (const auto* s = notes->second.get<std::string>()) releaseNotes = *s;

  // The local version, as the bundle states it.
  auto localVersionText = foundation::mainBundleShortVersionString();
  if (!localVersionText) return;
  auto localVersion = versionNumberFromText(*localVersionText);
  if (!localVersion) return;

  // The skip record: none, holding (same pair, flag set) or stale (anything else).
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  const bool flag = defaults->boolForKey(kNoAlertAgainKey);
  const auto savedLocalText = defaults->stringForKey(kSkippedLocalVersionKey);
  bool alertDue;
  if (!savedLocalText) {
    alertDue = remoteVersion > *localVersion && !flag;
  } else {
    const float savedLocal = versionNumberFromText(*savedLocalText).value_or(0.0f);
    const float savedRemote =
        versionNumberFromText(defaults->stringForKey(kSkippedRemoteVersionKey).value_or("0"))
            .value_or(0.0f);
    if (*localVersion == savedLocal && remoteVersion == savedRemote && flag) {
      alertDue = false;
    } else {
      defaults->setBool(false, kNoAlertAgainKey);
      defaults->synchronize();
      alertDue = remoteVersion > *localVersion;
    }
  }

  if (!alertDue) {
    foundation::printLine("已经是最新版本了哦");
    return;
  }
  AlertValues values{std::move(releaseNotes), std::move(*localVersionText), *localVersion,
                     remoteVersion, remoteValue};
  auto self = shared_from_this();
  dispatch::Queue::main()->after(
      dispatch::time(dispatch::now(), kAlertDelayNanoseconds),
      [self, values = std::move(values)] { self->delayedUpdateAlert(values); });
}

void UpdateManager::delayedUpdateAlert(const AlertValues& values) {
  showUpdateAlert(values, *this);
}

void UpdateManager::showUpdateAlert(const AlertValues& values, UpdateManager& manager) {
  foundation::printLine("检测到新版本");
  appkit::NSAlert alert;
  alert.setMessageText(L("检测到新版本"));
  alert.setInformativeText(
      L("本地版本") + ": " + foundation::shortestDescription(values.localVersion) + "\n" +
      L("最新版本") + ": " + foundation::shortestDescription(values.remoteVersion) + "\n\n" +
      L(kReleaseNotesLabelKey) + ":\n" + values.releaseNotes);
  foundation::printLine(values.releaseNotes);
  alert.addButtonWithTitle(L("去更新"));
  alert.addButtonWithTitle(L("跳过本版本更新"));
  alert.addButtonWithTitle(L(kDismissButtonKey));

  switch (alert.runModal()) {
    case appkit::NSAlertFirstButtonReturn:
      manager.openUpdatePage();
      break;
    case appkit::NSAlertSecondButtonReturn:
      rememberSkippedVersion(foundation::shortestDescription(values.remoteValue),
                             values.localVersionText);
      break;
    default:
      break;  // dismissed: nothing stored, so the next check alerts again
  }
}

void UpdateManager::openUpdatePage() const {
  auto url = foundation::URL::URLWithString(to_url_license);
  if (!url) return;
  (void)appkit::NSWorkspace::sharedWorkspace().openURL(url->absoluteString());
}

void UpdateManager::rememberSkippedVersion(const std::string& remoteValueText,
                                           const std::string& localVersionText) {
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  defaults->setBool(true, kNoAlertAgainKey);
  defaults->setObject(foundation::Value(localVersionText), kSkippedLocalVersionKey);
  defaults->setObject(foundation::Value(remoteValueText), kSkippedRemoteVersionKey);
  defaults->synchronize();
}
