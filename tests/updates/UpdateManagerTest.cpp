// The update checker against a local HTTPS site: replies, versions, the skip record, the alert
// and its buttons.
#include <gtest/gtest.h>

#include "UpdateCheckFixture.h"
#include "UpdateManager.h"
#include "foundation/ShortVersion.h"
#include "foundation/UserDefaults.h"

using foundation::Value;
using mattora_test::pageWithRecord;
using Lines = std::vector<std::string>;

namespace {

// Keys of the skip record in the defaults file: a flag, plus the local and remote version texts it
// was stored for.
const char* const kFlag = "NO_ALERt_AGAIN";
const char* const kLocal = "NO_ALERt_AGAIN_localVersionVersio";
const char* const kRemote = "NO_ALERt_AGAIN_appStoreVersion";

// The skip record as stored: absent keys are absent.
struct SkipRecord {
  // Absent keys stay nullopt, and the defaulted == tells absent from present, so a row can require
  // that a key was never written.
  std::optional<Value> flag, local, remote;
  bool operator==(const SkipRecord&) const = default;
};
const SkipRecord kNoRecord{};

// The informative text expected in the fixture's default language: the local version, the latest
// version, a blank line, then the notes.
std::string alertText(const std::string& local, const std::string& remote,
                      const std::string& notes) {
  return "本地版本: " + local + "\n最新版本: " + remote + "\n\n更新内容:\n" + notes;
}

// One table row. The constructor's defaults let most rows stop after the expected lines, which
// means no alert, no record afterwards and a reachable site.
struct CheckCase {
  CheckCase(const char* name, std::string reply, const char* localVersion, SkipRecord before,
            Lines lines, std::optional<std::string> informativeText = std::nullopt,
            SkipRecord after = kNoRecord, bool unreachable = false)
      : name(name),
        reply(std::move(reply)),
        localVersion(localVersion),
        before(std::move(before)),
        lines(std::move(lines)),
        informativeText(std::move(informativeText)),
        after(std::move(after)),
        unreachable(unreachable) {}
  const char* name;
  std::string reply;         // the site's body
  const char* localVersion;  // null: the bundle has no short version
  SkipRecord before;
  Lines lines;
  std::optional<std::string> informativeText;  // none: no alert is shown
  SkipRecord after;
  bool unreachable;  // the site's address leads nowhere
};

// Lets Google Test name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// A page whose remote version 1.3 is a JSON number, with notes.
const std::string kNewer = pageWithRecord(R"({"mac_version": 1.3, "mac_new_content": "修复"})");
// Lines of a check that finds no usable version: only the line every check prints.
const Lines kQuiet{"检测更新"};
// Up to date: one more line, printed ahead of the common one.
const Lines kUpToDate{"已经是最新版本了哦", "检测更新"};
// Alerted: the common line, the alert's message text, then the notes.
const Lines kAlerted{"检测更新", "检测到新版本", "修复"};
const SkipRecord kSkipped12to13{Value(true), Value("1.2"), Value("1.3")};

// Each row runs once through LinesAlertAndSkipRecord. A missing, malformed or non-numeric version,
// or an unreadable reply, leaves the check quiet with no alert and no record. RemoteBeyondFloats
// shows 1e300, beyond float range, printed as inf. ShortestDigitsShown shows local 1.20 printed as
// 1.2 and remote 2 as 2.0. The skip rows check when a stored true flag keeps the alert away, and
// when the flag is rewritten false with the stored texts kept.
const CheckCase kCases[] = {
    {"EmptyArray", "[]", "1.2", kNoRecord, kQuiet},
    {"AcfFalse", pageWithRecord("false"), "1.2", kNoRecord, kQuiet},
    {"AcfEmptyArray", pageWithRecord("[]"), "1.2", kNoRecord, kQuiet},
    {"VersionAsString", pageWithRecord(R"({"mac_version": "1.3"})"), "1.2", kNoRecord, kQuiet},
    {"VersionAsBoolean", pageWithRecord(R"({"mac_version": true})"), "1.2", kNoRecord, kQuiet},
    {"VersionNull", pageWithRecord(R"({"mac_version": null})"), "1.2", kNoRecord, kQuiet},
    {"VersionMissing", pageWithRecord(R"({"mac_new_content": "x"})"), "1.2", kNoRecord, kQuiet},
    {"LastElementNotObject", R"([{"acf": {"mac_version": 1.3}}, 5])", "1.2", kNoRecord, kQuiet},
    {"ErrorObject", R"({"code": "rest_no_route", "data": {"status": 404}})", "1.2", kNoRecord,
     kQuiet},
    {"NotJSON", "mac_version=1.3", "1.2", kNoRecord, kQuiet},
    {"Html", "<!DOCTYPE html><html><body>[1.3]</body></html>", "1.2", kNoRecord, kQuiet},
    {"InvalidUTF8", "[{\"acf\": {\"mac_version\": 1.3, \"mac_new_content\": \"\xC3\x28\"}}]", "1.2",
     kNoRecord, kQuiet},
    {"UnreachableHost", "", "1.2", kNoRecord, kQuiet, std::nullopt, kNoRecord, true},
    {"Newer", kNewer, "1.2", kNoRecord, kAlerted, alertText("1.2", "1.3", "修复")},
    {"RemoteBeyondFloats", pageWithRecord(R"({"mac_version": 1e300, "mac_new_content": "修复"})"),
     "1.2", kNoRecord, kAlerted, alertText("1.2", "inf", "修复")},
    {"Equal", kNewer, "1.3", kNoRecord, kUpToDate},
    {"OlderRemote", kNewer, "2", kNoRecord, kUpToDate},
    // Versions are decimal numbers: 1.10 is 1.1, older than 1.9.
    {"DecimalNotParts", pageWithRecord(R"({"mac_version": 1.10})"), "1.9", kNoRecord, kUpToDate},
    {"ThreePartLocal", kNewer, "1.0.2", kNoRecord, kQuiet},
    {"LocalTrailingBlank", kNewer, "1.2 ", kNoRecord, kQuiet},
    {"LocalLeadingBlank", kNewer, " 1.2", kNoRecord, kQuiet},
    {"LocalEmpty", kNewer, "", kNoRecord, kQuiet},
    {"NoLocalVersion", kNewer, nullptr, kNoRecord, kQuiet},
    {"ShortestDigitsShown", pageWithRecord(R"({"mac_version": 2, "mac_new_content": "修复"})"),
     "1.20", kNoRecord, kAlerted, alertText("1.2", "2.0", "修复")},
    {"MissingNotes",
     pageWithRecord(R"({"mac_version": 1.3})"),
     "1.2",
     kNoRecord,
     {"检测更新", "检测到新版本", ""},
     alertText("1.2", "1.3", "")},
    {"NotesNotText",
     pageWithRecord(R"({"mac_version": 1.3, "mac_new_content": ["a"]})"),
     "1.2",
     kNoRecord,
     {"检测更新", "检测到新版本", ""},
     alertText("1.2", "1.3", "")},
    {"SkipHolds", kNewer, "1.2", kSkipped12to13, kUpToDate, std::nullopt, kSkipped12to13},
    {"SkipThenNewerRemote",
     pageWithRecord(R"({"mac_version": 1.4, "mac_new_content": "修复"})"),
     "1.2",
     kSkipped12to13,
     kAlerted,
     alertText("1.2", "1.4", "修复"),
     {Value(false), Value("1.2"), Value("1.3")}},
    {"SkipThenNewerLocal",
     kNewer,
     "1.3",
     kSkipped12to13,
     kUpToDate,
     std::nullopt,
     {Value(false), Value("1.2"), Value("1.3")}},
    {"SkipOfWholeRemoteHolds",
     pageWithRecord(R"({"mac_version": 2})"),
     "1.2",
     {Value(true), Value("1.2"), Value("2.0")},
     kUpToDate,
     std::nullopt,
     {Value(true), Value("1.2"), Value("2.0")}},
    {"SkipWithFlagFalseIsStale",
     kNewer,
     "1.2",
     {Value(false), Value("1.2"), Value("1.3")},
     kAlerted,
     alertText("1.2", "1.3", "修复"),
     {Value(false), Value("1.2"), Value("1.3")}},
    {"FlagWithoutLocalText",
     kNewer,
     "1.2",
     {Value(true), std::nullopt, std::nullopt},
     kUpToDate,
     std::nullopt,
     {Value(true), std::nullopt, std::nullopt}},
    // Stored texts without a number count as 0 (and an absent remote text as "0").
    {"StoredTextsWithoutNumber",
     kNewer,
     "1.2",
     {Value(true), Value("abc"), std::nullopt},
     kAlerted,
     alertText("1.2", "1.3", "修复"),
     {Value(false), Value("abc"), std::nullopt}},
};

// Combines the fixture with the row parameter, so each row gets a fresh bundle, server and
// defaults folder.
class UpdateCheckTable : public mattora_test::UpdateCheckFixture,
                         public ::testing::WithParamInterface<CheckCase> {};

TEST_P(UpdateCheckTable, LinesAlertAndSkipRecord) {
  const CheckCase& c = GetParam();
  // Unreachable rows point the site at a loopback port with no listener, so the fetch fails
  // without reaching server_.
  writeBundle(c.localVersion,
              c.unreachable ? "https://127.0.0.1:" + std::to_string(mattora_test::unusedLocalPort())
                            : server_->origin());
  // Only present keys are written. With none, storeDefaults is skipped and the defaults file is
  // left untouched.
  foundation::Dictionary before;
  if (c.before.flag) before[kFlag] = *c.before.flag;
  if (c.before.local) before[kLocal] = *c.before.local;
  if (c.before.remote) before[kRemote] = *c.before.remote;
  if (!before.empty()) storeDefaults(before);
  // Every body goes out with status 200 and a JSON type, so only parsing can reject it.
  setReply(mattora_test::reply(200, "application/json; charset=UTF-8", c.reply));
  answer_ = appkit::NSAlertThirdButtonReturn;  // dismiss: stores nothing

  EXPECT_EQ(runChecks(), c.lines);

  // A row with informative text expects exactly one alert, with the fixed title and three buttons,
  // shown on the main thread.
  if (c.informativeText) {
    ASSERT_EQ(alerts_.size(), 1u);
    const auto& alert = alerts_[0];
    EXPECT_EQ(alert.messageText, "检测到新版本");
    EXPECT_EQ(alert.informativeText, *c.informativeText);
    EXPECT_EQ(alert.buttons, (Lines{"去更新", "跳过本版本更新", "下次再说"}));
    EXPECT_TRUE(alert.onMainThread);
    // Shown no earlier than two seconds after the decision, which follows the button press.
    EXPECT_GE(alert.sinceStart, std::chrono::seconds(2));
  } else {
    EXPECT_TRUE(alerts_.empty());
  }
  // Dismissing stores nothing, so any difference from before comes from the check itself rewriting
  // the record.
  EXPECT_EQ((SkipRecord{storedDefault(kFlag), storedDefault(kLocal), storedDefault(kRemote)}),
            c.after);
  EXPECT_TRUE(opened_.empty());
  // Reachable rows expect exactly one request: the pages query for the fixed slug.
  if (!c.unreachable) {
    EXPECT_EQ(server_->requests(), Lines{"/wp-json/wp/v2/pages?slug=mattora"});
  }
}

// The row name becomes the test name, so each name must be a unique identifier of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Replies, UpdateCheckTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

using UpdateCheck = mattora_test::UpdateCheckFixture;

// The second button skips: the shown pair is stored, with remote 2 in its printed form "2.0".
TEST_F(UpdateCheck, SkipButtonStoresTheShownPairAndHoldsNextTime) {
  setReply(mattora_test::reply(200, "application/json",
                               pageWithRecord(R"({"mac_version": 2, "mac_new_content": "n"})")));
  answer_ = appkit::NSAlertSecondButtonReturn;
  EXPECT_EQ(runChecks(), (Lines{"检测更新", "检测到新版本", "n"}));
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(storedDefault(kFlag), Value(true));
  EXPECT_EQ(storedDefault(kLocal), Value("1.2"));
  EXPECT_EQ(storedDefault(kRemote), Value("2.0"));

  // A new process with the same versions finds the skip holding.
  foundation::UserDefaults::resetStandardUserDefaultsForTesting();
  // After the cache reset, the check reads the record from disk and reports up to date without a
  // second alert.
  EXPECT_EQ(runChecks(), kUpToDate);
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(storedDefault(kFlag), Value(true));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateCheck, DismissStoresNothingAndTheNextCheckAlertsAgain) {
  setReply(mattora_test::reply(200, "application/json", kNewer));
  answer_ = appkit::NSAlertThirdButtonReturn;
  EXPECT_EQ(runChecks(), kAlerted);
  EXPECT_EQ(runChecks(), kAlerted);
  EXPECT_EQ(alerts_.size(), 2u);
  EXPECT_FALSE(storedDefault(kFlag));
  EXPECT_FALSE(storedDefault(kLocal));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdateCheck, UpdateButtonOpensTheProductPage) {
  setReply(mattora_test::reply(200, "application/json", kNewer));
  answer_ = appkit::NSAlertFirstButtonReturn;
  EXPECT_EQ(runChecks(), kAlerted);
  // The first button opens a fixed path under the site setting's origin, and the skip record stays
  // unset.
  EXPECT_EQ(opened_, Lines{server_->origin() + "/mattoraai"});
  EXPECT_FALSE(storedDefault(kFlag));
}

// Each press gets its own manager, request and alert. The two outputs may interleave, so the lines
// are sorted before comparing.
TEST_F(UpdateCheck, TwoQuickPressesRunTwoIndependentChecks) {
  setReply(mattora_test::reply(200, "application/json", kNewer));
  answer_ = appkit::NSAlertThirdButtonReturn;
  auto lines = runChecks(2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"修复", "修复", "检测到新版本", "检测到新版本", "检测更新", "检测更新"}));
  EXPECT_EQ(server_->requests().size(), 2u);
  ASSERT_EQ(alerts_.size(), 2u);
  for (const auto& alert : alerts_) EXPECT_TRUE(alert.onMainThread);
}

TEST_F(UpdateCheck, SiteSettingOfAnotherFormEndsQuietly) {
  setReply(mattora_test::reply(200, "application/json", kNewer));
  // A trailing slash, a path, a non-https scheme, a missing scheme and an empty text are each
  // refused before any request is made.
  for (const std::string& site : Lines{server_->origin() + "/", server_->origin() + "/blog",
                                       "http://127.0.0.1:1", "www.mattora.app", ""}) {
    SCOPED_TRACE(site);
    writeBundle("1.2", site);
    EXPECT_EQ(runChecks(), kQuiet);
  }
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(alerts_.empty());
}

TEST_F(UpdateCheck, WithoutTheSettingTheMakersSiteIsUsed) {
  writeBundle("1.2", std::nullopt);
  // With the setting absent, both calls fall back to a fixed https address, and no check runs.
  EXPECT_EQ(UpdateManager::makerSiteAddress(), "https://www.mattora.app");
  EXPECT_EQ(UpdateManager::siteAddressWithPath("/apps"), "https://www.mattora.app/apps");
}

TEST_F(UpdateCheck, AlertTextsComeFromTheUpdateTable) {
  // Copies the English table from the real resources and lets LANG select it. writeBundle
  // afterwards reloads the bundle and drops the cached defaults.
  installStringsTable("en", "Localizable_upate");
  ::setenv("LANG", "en_US.UTF-8", 1);
  writeBundle("1.2", server_->origin());
  setReply(mattora_test::reply(200, "application/json", kNewer));
  runChecks();
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(alerts_[0].messageText, "A new version is available");
  // The same layout as alertText but with translated labels; the notes come from the reply
  // unchanged.
  EXPECT_EQ(alerts_[0].informativeText,
            "Installed version: 1.2\nLatest version: 1.3\n\nWhat's new:\n修复");
  EXPECT_EQ(alerts_[0].buttons, (Lines{"Update", "Skip This Version", "Later"}));
}

// The whole text must be an optional plus followed by a decimal number. A second point, a comma, a
// prefix or any whitespace, even a trailing newline, gives nullopt.
TEST(VersionNumberFromText, StrictAndIndependentOfTheLocale) {
  struct Case {
    const char* text;
    std::optional<float> number;
  };
  // 1.10 reads as 1.1, so versions compare as numbers, not as dotted parts.
  const Case cases[] = {{"1.2", 1.2f},          {"1.20", 1.2f},         {"2", 2.0f},
                        {"1.10", 1.1f},         {"+1.5", 1.5f},         {"1.0.2", std::nullopt},
                        {"1.2 ", std::nullopt}, {" 1.2", std::nullopt}, {"\t1.2", std::nullopt},
                        {"", std::nullopt},     {"1,2", std::nullopt},  {"v1.2", std::nullopt},
                        {"1.2\n", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(versionNumberFromText(c.text), c.number);
  }
  // The length-4 string keeps a trailing NUL inside the text, and that must reject the text rather
  // than end the parse early.
  EXPECT_EQ(versionNumberFromText(std::string("1.2\0", 4)), std::nullopt);
  // A process locale with a decimal comma changes nothing.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) {
    EXPECT_EQ(versionNumberFromText("1.5"), 1.5f);
    EXPECT_EQ(versionNumberFromText("1,5"), std::nullopt);
    std::setlocale(LC_NUMERIC, "C");
  }
}

// The shipped bundles as built: each short version reads as a number, so that a check can
// compare it with the site's, and both bundles carry the same version.
TEST(VersionNumberFromText, ReadsTheVersionOfEachBuiltBundle) {
  std::optional<std::string> first;
  for (const char* path : {MATTORA_SERVICE_BUNDLE_PATH, MATTORA_APP_BUNDLE_PATH}) {
    SCOPED_TRACE(path);
    auto bundle = foundation::Bundle::bundleWithPath(path);
    ASSERT_TRUE(bundle);
    auto text = foundation::shortVersionString(*bundle);
    ASSERT_TRUE(text);
    EXPECT_TRUE(versionNumberFromText(*text)) << *text;
    // On the first pass, value_or compares the text with itself; after that, each text must equal
    // the first bundle's.
    EXPECT_EQ(*text, first.value_or(*text));
    first = text;
  }
}

}  // namespace
