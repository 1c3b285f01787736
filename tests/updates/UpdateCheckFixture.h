#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestHttpsServer.h"
#include "appkit/NSAlert.h"
#include "foundation/Value.h"

namespace mattora_test {

// What the test's stand-in for the user saw of one alert.
struct ShownAlert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
  bool onMainThread = false;
  std::chrono::steady_clock::duration sinceStart{};
};

// A service bundle of the test's own (Info.plist with a short version and the site setting),
// user defaults in a private configuration folder, an HTTPS server standing in for the maker's
// site, a scripted answer to alerts and a recording workspace.
class UpdateCheckFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Rewrites the bundle's Info.plist. A null short version leaves the entry out; a null site
  // leaves the setting out.
  void writeBundle(const char* shortVersion, std::optional<std::string> site);
  // Copies a strings table of the real service bundle into the test bundle.
  void installStringsTable(const std::string& language, const std::string& table);
  // The reply the site gives from now on.
  void setReply(HttpResponse reply) { *reply_ = std::move(reply); }

  // Presses the update button `presses` times (one manager each, references dropped at once),
  // then serves the main queue until every manager is gone. Gives the standard output lines.
  std::vector<std::string> runChecks(int presses = 1);

  // The three keys of the skip record as the defaults file on disk holds them.
  std::optional<foundation::Value> storedDefault(const char* key) const;
  void storeDefaults(const foundation::Dictionary& values);

  std::filesystem::path root_;
  std::shared_ptr<HttpResponse> reply_ = std::make_shared<HttpResponse>();
  std::unique_ptr<TestHttpsServer> server_;
  appkit::NSModalResponse answer_ = appkit::NSAlertThirdButtonReturn;
  std::vector<ShownAlert> alerts_;
  std::vector<std::string> opened_;
  std::chrono::steady_clock::time_point start_;
};

// `[{"id": 7, "acf": <acf>}]`: the site's reply with one page.
std::string pageWithRecord(const std::string& acf);

}  // namespace mattora_test
