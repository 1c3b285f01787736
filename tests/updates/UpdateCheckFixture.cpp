/*
 * Gives each update-check test its own folder under the temp directory. The folder holds a bundle
 * whose Info.plist names the local HTTPS server as the site. Tests change the server's reply
 * through the shared reply_, and hooks record alerts and opened addresses. runChecks creates the
 * managers, serves the main queue until they are gone and returns the captured output. TearDown
 * removes each hook, stops the server and deletes the folder.
 */
#include "UpdateCheckFixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "UpdateManager.h"
#include "appkit/NSWorkspace.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/URLFetch.h"
#include "foundation/UserDefaults.h"

namespace mattora_test {

namespace fs = std::filesystem;

// The acf text is spliced in raw, so a row can put any JSON there, valid or not, as the last
// member of the only object.
std::string pageWithRecord(const std::string& acf) {
  return R"([{"id": 7, "slug": "mattora", "acf": )" + acf + "}]";
}

void UpdateCheckFixture::SetUp() {
  // The process id plus the test name keep parallel runs and successive tests apart. remove_all
  // clears a folder left behind by an aborted run.
  root_ =
      fs::temp_directory_path() / ("mattora-updates-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(root_);
  // XDG_CONFIG_HOME is then moved into root_. LANG is fixed, and LC_ALL, LC_MESSAGES and LANGUAGE,
  // which would outrank it, are cleared, so texts come out in the default language unless a test
  // sets LANG.
  fs::create_directories(root_ / "Service.xpc/Contents/Resources");
  ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANGUAGE");

  // The server's handler holds its own copy of the shared_ptr, so setReply changes what later
  // requests receive.
  auto reply = reply_;
  server_ = std::make_unique<TestHttpsServer>([reply](const std::string&) { return *reply; });
  foundation::setAdditionalCertificateAuthorityFileForTesting(
      TestCertificates::shared().authorityPem);
  writeBundle("1.2", server_->origin());

  // Records each alert with its thread and the time since runChecks started, then answers with
  // whatever answer_ the test set.
  appkit::NSAlert::setModalResponderForTesting([this](const appkit::NSAlert& alert) {
    alerts_.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles(),
                       dispatch::isMainThread(), std::chrono::steady_clock::now() - start_});
    return answer_;
  });
  appkit::NSWorkspace::setOpenURLHandlerForTesting([this](const std::string& url) {
    opened_.push_back(url);  // main thread: the alert's button effects run there
    return true;
  });
}

void UpdateCheckFixture::TearDown() {
  appkit::NSAlert::setModalResponderForTesting(nullptr);
  appkit::NSWorkspace::setOpenURLHandlerForTesting(nullptr);
  foundation::setAdditionalCertificateAuthorityFileForTesting("");
  server_.reset();
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  foundation::Bundle::setMainBundlePathForTesting("");
  fs::remove_all(root_);
}

void UpdateCheckFixture::writeBundle(const char* shortVersion, std::optional<std::string> site) {
  std::ofstream info(root_ / "Service.xpc/Contents/Info.plist");
  info << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
       << "<key>CFBundleIdentifier</key><string>app.mattora.update-test</string>"
       << "<key>CFBundleDevelopmentRegion</key><string>en</string>";
  if (shortVersion)
    info << "<key>CFBundleShortVersionString</key><string>" << shortVersion << "</string>";
  if (site) info << "<key>MattoraWebSiteAddress</key><string>" << *site << "</string>";
  info << "</dict></plist>";
  info.close();
  // Points the main bundle at the rewritten folder and drops the cached defaults, so the next
  // check reads both afresh.
  foundation::Bundle::setMainBundlePathForTesting((root_ / "Service.xpc").string());
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
}

void UpdateCheckFixture::installStringsTable(const std::string& language,
                                             const std::string& table) {
  const fs::path folder = root_ / "Service.xpc/Contents/Resources" / (language + ".lproj");
  fs::create_directories(folder);
  fs::copy_file(
      fs::path(MATTORA_RESOURCES_DIR) / "service" / (language + ".lproj") / (table + ".strings"),
      folder / (table + ".strings"), fs::copy_options::overwrite_existing);
  foundation::Bundle::setMainBundlePathForTesting((root_ / "Service.xpc").string());
}

std::vector<std::string> UpdateCheckFixture::runChecks(int presses) {
  std::vector<std::weak_ptr<UpdateManager>> managers;
  ::testing::internal::CaptureStdout();
  start_ = std::chrono::steady_clock::now();
  // Each init() result is kept only as a weak_ptr, so the test owns no manager. The main queue is
  // served until every manager has expired or 60 seconds have passed.
  for (int i = 0; i < presses; ++i) managers.push_back(UpdateManager::init());
  const bool finished = dispatch::runMainQueueUntil(
      [&] {
        for (const auto& m : managers)
          if (!m.expired()) return false;
        return true;
      },
      dispatch::time(dispatch::now(), 60 * dispatch::kNSecPerSec));
  std::istringstream out(::testing::internal::GetCapturedStdout());
  // EXPECT rather than ASSERT, so the output is still returned to the caller after a timeout.
  EXPECT_TRUE(finished) << "a check did not finish";
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

std::optional<foundation::Value> UpdateCheckFixture::storedDefault(const char* key) const {
  // Read back from the file: what the next process would find.
  return foundation::UserDefaults(foundation::standardUserDefaultsPath()).objectForKey(key);
}

void UpdateCheckFixture::storeDefaults(const foundation::Dictionary& values) {
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  for (const auto& [key, value] : values) defaults->setObject(value, key);
  // ASSERT ends the test if writing to disk failed. The reset then makes the next reader start
  // from the file, as a new process would.
  ASSERT_TRUE(defaults->synchronize());
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
}

}  // namespace mattora_test
