/*
 * Tests foundation::Bundle against a bundle built afresh in the temporary folder for each test: an
 * Info.plist whose development region is en, Localizable tables for en and zh-Hans, an extra en
 * table named Other, and one top-level resource. SetUp saves the four locale variables and
 * TearDown restores or unsets each of them, so a test may change them freely. Lookups that depend
 * on the language are made on a bundle opened again with bundleWithPath after each locale change.
 * preferredLanguages is checked against the same variables, together with the text the bundle then
 * shows.
 */
#include "foundation/Bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a file nested in .lproj folders can be written in one
// call; the temporary stream is flushed and closed at the end of the statement.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A bundle with an Info.plist, an en table, a zh-Hans table and one resource per language.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running side by side from sharing one root;
    // remove_all clears anything left by an earlier run that did not reach TearDown.
    root_ = fs::temp_directory_path() / ("bundle-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    auto contents = root_ / "Test.xpc" / "Contents";
    write(contents / "Info.plist",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
          "<key>CFBundleIdentifier</key><string>com.example.test</string>"
          "<key>CFBundleDevelopmentRegion</key><string>en</string>"
          "<key>CFBundleShortVersionString</key><string>1.2</string>"
          "<key>Count</key><integer>-3</integer><key>Flag</key><true/>"
          "</dict></plist>");
    write(contents / "Resources" / "en.lproj" / "Localizable.strings",
          "\"人\" = \"Person\";\n\"only-en\" = \"English\";");
    write(contents / "Resources" / "zh-Hans.lproj" / "Localizable.strings", "\"人\" = \"人物\";");
    write(contents / "Resources" / "en.lproj" / "Other.strings", "\"k\" = \"other\";");
    write(contents / "Resources" / "model.bin", "x");
    // The bundle is opened only after every file is in place; the ASSERT ends SetUp, and so the
    // test, when the path does not open as a bundle.
    bundle_ = foundation::Bundle::bundleWithPath((root_ / "Test.xpc").string());
    ASSERT_TRUE(bundle_);
    // A null pointer records an unset variable; TearDown uses it to choose between setenv and
    // unsetenv.
    saveLocale_ = {getenv("LC_ALL"), getenv("LC_MESSAGES"), getenv("LANG"), getenv("LANGUAGE")};
  }
  void TearDown() override {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
    // Puts back all four variables, so a case that changed the locale cannot leave it set for the
    // next test.
    for (int i = 0; i < 4; ++i) {
      if (saveLocale_[i])
        setenv(names[i], saveLocale_[i], 1);
      else
        unsetenv(names[i]);
    }
    fs::remove_all(root_);
  }
  // Leaves LANG as the only locale variable set, or none at all when lang is null, so the messages
  // locale comes from LANG alone.
  void setLocale(const char* lang) {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    unsetenv("LANGUAGE");
    if (lang)
      setenv("LANG", lang, 1);
    else
      unsetenv("LANG");
  }
  fs::path root_;
  std::shared_ptr<foundation::Bundle> bundle_;
  std::array<const char*, 4> saveLocale_{};
};

// Count and Flag come back typed from the plist's integer and true elements, and get<T> is
// dereferenced directly, so each check also relies on the stored kind matching T; an absent key
// gives null.
TEST_F(BundleTest, ReadsTheInfoDictionary) {
  EXPECT_EQ(bundle_->bundleIdentifier(), "com.example.test");
  ASSERT_NE(bundle_->objectForInfoDictionaryKey("Count"), nullptr);
  EXPECT_EQ(*bundle_->objectForInfoDictionaryKey("Count")->get<std::int64_t>(), -3);
  EXPECT_EQ(*bundle_->objectForInfoDictionaryKey("Flag")->get<bool>(), true);
  EXPECT_EQ(bundle_->objectForInfoDictionaryKey("Missing"), nullptr);
}

// Cases cover a hit in the chosen table, a miss that falls back to the key or to a non-empty value
// argument, a named table and an absent one, and a language with no table, which falls back to the
// en development region.
TEST_F(BundleTest, LooksUpStringsForTheUsersLanguage) {
  struct Case {
    const char* lang;
    const char* key;
    const char* value;
    const char* table;
    const char* expected;
  } cases[] = {
      {"zh_CN.UTF-8", "人", "", "", "人物"},
      {"zh_CN.UTF-8", "only-en", "", "", "only-en"},  // no zh entry: the key itself
      {"en_US.UTF-8", "人", "", "", "Person"},
      {"en_US.UTF-8", "人v2", "", "", "人v2"},  // no entry, empty value: the key
      {"en_US.UTF-8", "人v2", "fallback", "", "fallback"},
      {"en_US.UTF-8", "k", "", "Other", "other"},
      {"en_US.UTF-8", "k", "", "NoSuchTable", "k"},
      {"fr_FR.UTF-8", "人", "", "", "Person"},  // unknown language: development region
      {nullptr, "人", "", "", "Person"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang ? c.lang : "(unset)") + " " + c.key);
    setLocale(c.lang);
    // A new bundle per case, so that each lookup is made by a bundle created under that case's
    // locale.
    auto fresh = foundation::Bundle::bundleWithPath(bundle_->bundlePath());
    EXPECT_EQ(fresh->localizedStringForKey(c.key, c.value, c.table), c.expected);
  }
}

TEST_F(BundleTest, FindsResources) {
  setLocale("en_US.UTF-8");
  EXPECT_EQ(bundle_->pathForResource("model", "bin"), bundle_->resourcePath() + "/model.bin");
  EXPECT_EQ(bundle_->URLForResource("model", "bin"),
            "file://" + bundle_->resourcePath() + "/model.bin");
  EXPECT_EQ(bundle_->pathForResource("Localizable", "strings"),
            bundle_->resourcePath() + "/en.lproj/Localizable.strings");
  EXPECT_FALSE(bundle_->pathForResource("missing", "bin"));
  EXPECT_FALSE(bundle_->pathForResource("../Info", "plist"));
}

// The messages locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG; the others do
// not count. LANGUAGE goes ahead of it unless it is C.
TEST_F(BundleTest, PreferredLanguagesFollowTheMessagesLocale) {
  // Each case sets or unsets all four variables itself, so no case depends on the one before. For
  // example, zh_TW.UTF-8 in LC_ALL gives zh-Hant, and because the bundle has only zh-Hans and en
  // tables, displayed is the zh-Hans text.
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    const char* language;
    std::vector<std::string> expected;
    const char* displayed;  // the bundle's text for "人"
  } cases[] = {
      {"zh_TW.UTF-8", nullptr, nullptr, nullptr, {"zh-Hant"}, "人物"},  // the nearest table
      {"C", nullptr, "zh_CN.UTF-8", nullptr, {}, "Person"},
      {"POSIX", "zh_CN.UTF-8", "zh_CN.UTF-8", nullptr, {}, "Person"},
      {"C.UTF-8", nullptr, "zh_CN.UTF-8", nullptr, {}, "Person"},
      {nullptr, "zh_TW", "en_US.UTF-8", nullptr, {"zh-Hant"}, "人物"},
      {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", nullptr, {"en"}, "Person"},
      {"", "", "zh_CN.UTF-8", nullptr, {"zh-Hans"}, "人物"},  // empty counts as unset
      {"", "en_GB", "zh_CN.UTF-8", nullptr, {"en"}, "Person"},
      {nullptr, nullptr, nullptr, nullptr, {}, "Person"},
      {nullptr, nullptr, "en_US.UTF-8", "zh_CN:fr::de", {"zh-Hans", "fr", "de", "en"}, "人物"},
      {nullptr, nullptr, "fr_FR.UTF-8", "de:fr", {"de", "fr"}, "Person"},
      {"C", nullptr, "en_US.UTF-8", "zh_CN", {}, "Person"},  // LANGUAGE is ignored for C
      {nullptr, nullptr, nullptr, "zh_CN", {}, "Person"},    // no locale is C
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "LC_ALL=" << (c.all ? c.all : "(unset)")
                                      << " LC_MESSAGES=" << (c.messages ? c.messages : "(unset)")
                                      << " LANG=" << (c.lang ? c.lang : "(unset)")
                                      << " LANGUAGE=" << (c.language ? c.language : "(unset)"));
    const std::pair<const char*, const char*> variables[] = {
        {"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}, {"LANGUAGE", c.language}};
    for (auto [name, value] : variables) {
      if (value)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
    // With LANGUAGE zh_CN:fr::de and LANG en_US.UTF-8 the list is zh-Hans, fr, de, en: the empty
    // item between the colons is dropped and the messages locale's language comes last. With LANG
    // fr_FR and LANGUAGE de:fr, fr is not listed a second time.
    EXPECT_EQ(foundation::preferredLanguages(), c.expected);
    auto fresh = foundation::Bundle::bundleWithPath(bundle_->bundlePath());
    // Opened again, as in the lookup test, so the text follows this case's variables.
    EXPECT_EQ(fresh->localizedStringForKey("人"), c.displayed);
  }
}

}  // namespace
