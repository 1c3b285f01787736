// URLs, JSON, UTF-8 checks, web fetches and user defaults of the foundation layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TestHttpsServer.h"
#include "foundation/Bundle.h"
#include "foundation/JSONSerialization.h"
#include "foundation/URL.h"
#include "foundation/URLFetch.h"
#include "foundation/UTF8.h"
#include "foundation/UserDefaults.h"

namespace fs = std::filesystem;
using foundation::Value;

// A URL is accepted only with a scheme and a well-formed rest, and an accepted one gives back
// exactly its input text.
TEST(URL, AcceptsAbsoluteAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"https://www.mattora.app/apps", true},
      {"https://127.0.0.1:8443/wp-json/wp/v2/pages?slug=mattora", true},
      {"http://example.com", true},
      {"file:///tmp/x", true},
      {"/apps", false},
      {"www.mattora.app/apps", false},
      {"", false},
      {"https://", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n", false},
      {"https://例子.com/", false},
      {"1https://example.com", false},
      {"https://example.com:99999/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = foundation::URL::URLWithString(c.text);
    EXPECT_EQ(url.has_value(), c.valid);
    if (url) {
      // The round trip is exact, so accepted text is not normalised.
      EXPECT_EQ(url->absoluteString(), c.text);
    }
  }
  // scheme() answers in lower case for an upper-case input, and path() stops before the query.
  auto url = foundation::URL::URLWithString("HTTPS://Example.com:8443/a/b?c=d");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->path(), "/a/b");
}

TEST(UTF8, AcceptsWellFormedOnly) {
  EXPECT_TRUE(foundation::isValidUTF8(""));
  EXPECT_TRUE(foundation::isValidUTF8("plain"));
  // Multi-byte text, including a four-byte sequence, passes.
  EXPECT_TRUE(foundation::isValidUTF8("检测更新 \xF0\x9F\x98\x80"));
  // Each string is malformed in its own way. One bad sequence anywhere, even after valid ASCII,
  // fails the whole input.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                          "\xE6\xA3", "abc\x80", "\xF8\x88\x80\x80\x80"}) {
    // Printed through PrintToString so the bad bytes show escaped in the failure trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(foundation::isValidUTF8(bad));
  }
}

// Numbers keep their kind: 1.10 compares as a double and 2 as int64, while a literal above the
// int64 range falls back to double.
TEST(JSONSerialization, KindsAreKeptApart) {
  auto value = foundation::JSONObjectWithData(
      R"([{"acf": {"mac_version": 1.10, "whole": 2, "flag": true, "text": "1.3", "none": null,
           "big": 18446744073709551615, "list": [1, false]}}])");
  ASSERT_TRUE(value);
  // Each get returns a pointer, so the chain relies on the shape of the literal above.
  const auto& acf = *value->get<foundation::Array>()
                         ->at(0)
                         .get<foundation::Dictionary>()
                         ->at("acf")
                         .get<foundation::Dictionary>();
  EXPECT_EQ(acf.at("mac_version"), Value(1.1));
  EXPECT_EQ(acf.at("whole"), Value(std::int64_t{2}));
  EXPECT_TRUE(acf.at("flag").is<bool>());
  EXPECT_TRUE(acf.at("text").is<std::string>());
  EXPECT_TRUE(acf.at("none").isNull());
  EXPECT_TRUE(acf.at("big").is<double>());
  EXPECT_EQ(acf.at("list"), Value(foundation::Array{Value(1), Value(false)}));
}

TEST(JSONSerialization, RejectsWhatIsNotOneJSONValue) {
  // 600 nested arrays; refusing them shows a nesting limit below that depth.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad :
       {std::string(""), std::string("<html></html>"), std::string("[1,]"), std::string("[1] [2]"),
        std::string("[\"\xFF\"]"), std::string("{'a': 1}"), deep}) {
    SCOPED_TRACE(bad.substr(0, 40));
    foundation::Error error;
    EXPECT_FALSE(foundation::JSONObjectWithData(bad, &error));
    // Every kind of rejection uses the same code.
    EXPECT_EQ(error.code, 3840);
  }
  // A repeated key keeps its last value.
  EXPECT_EQ(
      foundation::JSONObjectWithData(R"({"a":1,"a":2})")->get<foundation::Dictionary>()->at("a"),
      Value(2));
  // A top-level scalar is accepted as a whole document.
  EXPECT_EQ(*foundation::JSONObjectWithData("\"top\""), Value("top"));
}

class Fetch : public ::testing::Test {
 protected:
  // Makes the test authority trusted for each test. TearDown clears it, so a test that fails
  // midway does not leave it in place.
  void SetUp() override {
    foundation::setAdditionalCertificateAuthorityFileForTesting(
        mattora_test::TestCertificates::shared().authorityPem);
  }
  void TearDown() override { foundation::setAdditionalCertificateAuthorityFileForTesting(""); }
  static foundation::URL url(const std::string& text) {
    // Dereferenced unchecked, so each text passed must parse.
    return *foundation::URL::URLWithString(text);
  }
};

TEST_F(Fetch, ReadsBodyOverVerifiedHttpsAndFollowsRedirects) {
  mattora_test::TestHttpsServer server([](const std::string& target) {
    // The redirect target carries a query, and the server log below shows it was followed with the
    // query intact.
    if (target == "/old") return mattora_test::reply(302, "text/plain", "", "/new?x=1");
    if (target == "/missing") return mattora_test::reply(404, "text/html", "<p>no</p>");
    return mattora_test::reply(200, "application/json", "[\"检测\"]");
  });
  EXPECT_EQ(foundation::stringWithContentsOfURL(url(server.origin() + "/old")), "[\"检测\"]");
  // Exactly two requests, in order.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/old", "/new?x=1"}));
  // The status is not judged: an error page is still a body.
  EXPECT_EQ(foundation::stringWithContentsOfURL(url(server.origin() + "/missing")), "<p>no</p>");
}

TEST_F(Fetch, FailuresAreErrorsNotBodies) {
  foundation::Error error;
  // Nothing listens.
  auto port = mattora_test::unusedLocalPort();
  EXPECT_FALSE(foundation::dataWithContentsOfURL(
      url("https://127.0.0.1:" + std::to_string(port) + "/"), &error));
  EXPECT_EQ(error.domain, foundation::kNSURLErrorDomain);
  EXPECT_EQ(error.code, -1004);

  // A certificate from an authority nobody trusts.
  mattora_test::TestHttpsServer stranger(
      [](const std::string&) { return mattora_test::reply(200, "text/plain", "secret"); },
      /*stranger=*/true);
  EXPECT_FALSE(foundation::dataWithContentsOfURL(url(stranger.origin() + "/"), &error));
  EXPECT_EQ(error.code, -1202);

  // The test authority is only trusted while the test setting names it.
  mattora_test::TestHttpsServer server(
      [](const std::string&) { return mattora_test::reply(200, "text/plain", "\xFF\xFE"); });
  // Clearing the setting makes the same server's certificate untrusted. SetUp below trusts it
  // again for the remaining checks.
  foundation::setAdditionalCertificateAuthorityFileForTesting("");
  EXPECT_FALSE(foundation::dataWithContentsOfURL(url(server.origin() + "/"), &error));
  SetUp();
  // Bytes arrive, but they are not text.
  EXPECT_EQ(foundation::dataWithContentsOfURL(url(server.origin() + "/")),
            (foundation::Data{0xFF, 0xFE}));
  EXPECT_FALSE(foundation::stringWithContentsOfURL(url(server.origin() + "/"), &error));
  EXPECT_EQ(error.code, 261);

  // The file scheme parses as a URL, but the fetch refuses it.
  EXPECT_FALSE(foundation::dataWithContentsOfURL(url("file:///etc/hostname"), &error));
  EXPECT_EQ(error.code, -1002);
}

TEST_F(Fetch, RefusesOversizedBodies) {
  mattora_test::TestHttpsServer server([](const std::string&) {
    // One byte over the limit is enough to turn the whole body into an error.
    return mattora_test::reply(200, "text/plain",
                               std::string(foundation::kURLFetchMaxBodyBytes + 1, 'a'));
  });
  foundation::Error error;
  EXPECT_FALSE(foundation::dataWithContentsOfURL(url(server.origin() + "/"), &error));
  EXPECT_EQ(error.code, -1103);
}

class Defaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process ID and test name, so concurrent runs and different tests never share a
    // folder. Leftovers from an earlier run are removed first.
    root_ = fs::temp_directory_path() /
            ("mattora-defaults-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "Bundle.xpc/Contents");
    // A minimal bundle whose identifier names the defaults file.
    std::ofstream(root_ / "Bundle.xpc/Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleIdentifier</key><string>app.mattora.test-service</string>"
        << "</dict></plist>";
    foundation::Bundle::setMainBundlePathForTesting((root_ / "Bundle.xpc").string());
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // Resets the shared instance so it is rebuilt from the bundle and folder just set.
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  }
  void TearDown() override {
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    foundation::Bundle::setMainBundlePathForTesting("");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(Defaults, StoredPerBundleIdentifierAndReadBack) {
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  // The file is named by the bundle identifier inside the configured folder.
  EXPECT_EQ(defaults->path(), (root_ / "config/app.mattora.test-service.plist").string());
  EXPECT_FALSE(defaults->boolForKey("NO_ALERt_AGAIN"));
  EXPECT_FALSE(defaults->stringForKey("NO_ALERt_AGAIN_localVersionVersio"));
  defaults->setBool(true, "NO_ALERt_AGAIN");
  defaults->setObject(Value("1.2"), "NO_ALERt_AGAIN_localVersionVersio");
  // Changes stay in memory until synchronize.
  EXPECT_FALSE(fs::exists(defaults->path()));  // nothing written before synchronize
  ASSERT_TRUE(defaults->synchronize());

  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  // A fresh instance after the reset, so the values below come from the file.
  auto reloaded = foundation::UserDefaults::standardUserDefaults();
  EXPECT_NE(reloaded, defaults);
  EXPECT_TRUE(reloaded->boolForKey("NO_ALERt_AGAIN"));
  EXPECT_EQ(reloaded->stringForKey("NO_ALERt_AGAIN_localVersionVersio"), "1.2");
  // No .tmp file is left next to the saved one.
  EXPECT_FALSE(fs::exists(defaults->path() + ".tmp"));
}

TEST_F(Defaults, ConversionsOfBoolAndString) {
  foundation::UserDefaults defaults((root_ / "x.plist").string());
  struct Case {
    Value stored;
    bool asBool;
    std::optional<std::string> asString;
  };
  // Numbers are true when nonzero and have a string form. Strings are true for "YES" and "true"
  // and false for "no". A bool has no string form, and an array is neither true nor a string.
  const Case cases[] = {
      {Value(true), true, std::nullopt},
      {Value(false), false, std::nullopt},
      {Value(2), true, "2"},
      {Value(0), false, "0"},
      {Value(1.25), true, "1.25"},
      {Value("YES"), true, "YES"},
      {Value("true"), true, "true"},
      {Value("no"), false, "no"},
      {Value(foundation::Array{}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.asString));
    defaults.setObject(c.stored, "k");
    EXPECT_EQ(defaults.boolForKey("k"), c.asBool);
    EXPECT_EQ(defaults.stringForKey("k"), c.asString);
  }
  defaults.removeObjectForKey("k");
  EXPECT_FALSE(defaults.objectForKey("k"));
}

TEST_F(Defaults, ManyThreadsWriteAndSynchronize) {
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  std::vector<std::thread> threads;
  // Eight threads each write their own key 50 times, while all of them share "flag" and read key0.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([defaults, t] {
      for (int i = 0; i < 50; ++i) {
        defaults->setObject(Value(i), "key" + std::to_string(t));
        defaults->setBool(i % 2 == 0, "flag");
        (void)defaults->stringForKey("key0");
        // Synchronize runs at i = 0, 10, 20, 30 and 40, concurrently with other threads' writes.
        if (i % 10 == 0) {
          EXPECT_TRUE(defaults->synchronize());
        }
      }
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(defaults->synchronize());
  foundation::UserDefaults reread(defaults->path());
  // Each thread's last write to its own key is i = 49, so every key reads "49" whatever the
  // interleaving.
  for (int t = 0; t < 8; ++t) EXPECT_EQ(reread.stringForKey("key" + std::to_string(t)), "49");
  // Every thread's last write to flag is at i = 49, which is odd, so flag is false in any order.
  EXPECT_FALSE(reread.boolForKey("flag"));
}

TEST_F(Defaults, UnreadableFileStartsEmpty) {
  fs::create_directories(root_ / "config");
  // A file that does not parse.
  std::ofstream(root_ / "config/app.mattora.test-service.plist") << "not a property list";
  auto defaults = foundation::UserDefaults::standardUserDefaults();
  // The bad file gives an empty store rather than an error, and synchronize then replaces it.
  EXPECT_FALSE(defaults->objectForKey("NO_ALERt_AGAIN"));
  defaults->setBool(true, "NO_ALERt_AGAIN");
  EXPECT_TRUE(defaults->synchronize());
  EXPECT_TRUE(foundation::UserDefaults(defaults->path()).boolForKey("NO_ALERt_AGAIN"));
}
