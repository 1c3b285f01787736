#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dispatch/Dispatch.h"
#include "foundation/Value.h"

// One check for a newer version of the effect, started by the effect's update button. Made with
// init(), which queues the check on the manager's own concurrent queue and returns at once; the
// queued work keeps the manager alive until the check, and the alert it may show two seconds
// later on the main queue, are done. A manager serves exactly one check. Fields are set by the
// constructor and never change, so any thread may read them.
class UpdateManager : public std::enable_shared_from_this<UpdateManager> {
 public:
  // init: sets the fields and queues updateCheckTask on `queue` as a member of `group`. The
  // caller may drop the result at once.
  static std::shared_ptr<UpdateManager> init();

  // The maker's web site: the service bundle's "MattoraWebSiteAddress" setting
  // (kDefaultSiteAddress when the bundle has none), "https://" and a host (with an optional port),
  // no path, no trailing separator. None when the setting is not of that form: every address built
  // from it then fails to form a URL, so the check and the page buttons do nothing.
  static constexpr const char* kSiteAddressKey = "MattoraWebSiteAddress";
  static constexpr const char* kDefaultSiteAddress = "https://www.mattora.app";
  static std::optional<std::string> makerSiteAddress();
  // makerSiteAddress() followed by `path`, or `path` alone (not a URL) without a valid setting.
  static std::string siteAddressWithPath(const std::string& path);

  // Keys of the skip record in the service's standard user defaults.
  static constexpr const char* kNoAlertAgainKey = "NO_ALERt_AGAIN";
  static constexpr const char* kSkippedLocalVersionKey = "NO_ALERt_AGAIN_localVersionVersio";
  static constexpr const char* kSkippedRemoteVersionKey = "NO_ALERt_AGAIN_appStoreVersion";
  // Strings table of the alert's texts.
  static constexpr const char* kStringsTable = "Localizable_upate";

  const std::string appID_APP_STORE;
  const std::string to_url_APP_STORE;
  // Slug of the maker's page that carries the version record.
  const std::string appID_license;
  // The product page that the alert's first button opens.
  const std::string to_url_license;
  // The queued check is a member; nothing waits on it.
  const std::shared_ptr<dispatch::Group> group;
  // "com.apple.UpdateManager", concurrent: runs the check.
  const std::shared_ptr<dispatch::Queue> queue;

  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

 private:
  UpdateManager();

  // Work item on `queue`: the check, then "检测更新" whatever its outcome.
  void updateCheckTask();
  // Fetch, parse and decide; schedules the alert 2.0 s later on the main queue when it is due.
  void checkForUpdate();
  // The top-level array of a JSON text; none when it is not JSON or not an array.
  static std::optional<foundation::Array> parseJSONArray(const std::string& text);

  // What the alert shows and its buttons need, carried from the decision to the main thread.
  struct AlertValues {
    std::string releaseNotes;
    std::string localVersionText;
    float localVersion = 0;
    float remoteVersion = 0;
    double remoteValue = 0;
  };
  // Work item on the main queue: showUpdateAlert.
  void delayedUpdateAlert(const AlertValues& values);
  // Main thread: builds and runs the alert and carries out the chosen button's effect.
  static void showUpdateAlert(const AlertValues& values, UpdateManager& manager);
  void openUpdatePage() const;
  static void rememberSkippedVersion(const std::string& remoteValueText,
                                     const std::string& localVersionText);
};

// A version text read as a number: the 32-bit value strtof gives in the POSIX locale when it
// consumes the whole non-empty text, which must not start with white space; none otherwise
// ("1.0.2", "1.2 ", " 1.2", "").
std::optional<float> versionNumberFromText(const std::string& text);
