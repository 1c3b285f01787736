// Parameter values as a user types them (mattora-host's --param), against the test plug-in in a
// copy of its bundle that names the popup entries in two more languages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/HostErrors.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// The test service bundle with Localizable tables: the popup's entries "a", "b" and "c" read
// "Alpha", "Bravo" and "A" in English and "甲" and "乙" in Chinese. Removed with the object.
class TranslatedBundle {
 public:
  TranslatedBundle() {
    root_ = fs::temp_directory_path() / ("translated-" + std::to_string(::getpid()) + ".xpc");
    fs::remove_all(root_);
    fs::copy(TEST_SERVICE_BUNDLE, root_, fs::copy_options::recursive);
    write("en", "\"a\" = \"Alpha\";\n\"b\" = \"Bravo\";\n\"c\" = \"A\";\n");
    write("zh-Hans", "\"a\" = \"甲\";\n\"b\" = \"乙\";\n");
  }
  ~TranslatedBundle() { fs::remove_all(root_); }
  TranslatedBundle(const TranslatedBundle&) = delete;
  TranslatedBundle& operator=(const TranslatedBundle&) = delete;
  std::string path() const { return root_.string(); }

 private:
  void write(const std::string& language, const std::string& table) {
    const fs::path folder = root_ / "Contents/Resources" / (language + ".lproj");
    fs::create_directories(folder);
    std::ofstream(folder / "Localizable.strings", std::ios::binary) << table;
  }
  fs::path root_;
};

TEST(ParameterText, ReadsWhatAUserTypesAndListsWhatIsAccepted) {
  TranslatedBundle bundle;
  auto service = EffectService::launch(bundle.path());
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto created = (*service)->createInstance();
  ASSERT_TRUE(created.ok()) << created.error().localizedDescription;
  auto& instance = **created;
  ASSERT_TRUE(instance.addParameters().ok());

  const std::string popupEntries =
      "Accepted (an entry's text or its number): 0 \"a\", 1 \"b\", 2 \"c\".";
  const std::string toggleWords =
      "Accepted: on or off, true or false, yes or no, 1 or 0, in any case.";
  struct Case {
    std::uint32_t id;  // 10 popup, 20 toggle, 30 number 0 to 1, 40 whole number 0 to 300
    const char* text;
    std::optional<foundation::Value> read;  // none: refused, ending in `refusal`
    std::string refusal = {};
  };
  const Case cases[] = {
      // Toggles: any case of the words, with white space around.
      {20, "off", false},
      {20, " ON ", true},
      {20, "False", false},
      {20, "\tTRUE\n", true},
      {20, "No", false},
      {20, "yes", true},
      {20, "0", false},
      {20, "maybe", {}, "\"maybe\" does not read as a value. " + toggleWords},
      {20, "o n", {}, "\"o n\" does not read as a value. " + toggleWords},
      {20, "", {}, "\"\" does not read as a value. " + toggleWords},
      // Popups: an entry's text in any of the bundle's languages, in any case, or its number.
      {10, "b", std::int64_t{1}},
      {10, "  C ", std::int64_t{2}},
      {10, "alpha", std::int64_t{0}},
      {10, "BRAVO", std::int64_t{1}},
      {10, "甲", std::int64_t{0}},
      {10, " 乙 ", std::int64_t{1}},
      {10, "A", std::int64_t{2}},  // exactly entry 2's English text: before entry 0 in any case
      {10, " 0 ", std::int64_t{0}},
      {10, "d", {}, "\"d\" does not read as a value. " + popupEntries},
      {10, "3", {}, "\"3\" does not read as a value. " + popupEntries},
      {10, "-1", {}, "\"-1\" does not read as a value. " + popupEntries},
      {10, "alpha bravo", {}, "\"alpha bravo\" does not read as a value. " + popupEntries},
      // Sliders: a number, checked against the parameter's range.
      {30, " 0.75 ", 0.75},
      {30, "1E-1", 0.1},
      {30, "abc", {}, "\"abc\" does not read as a value. Accepted: a number from 0.0 to 1.0."},
      {30, "", {}, "\"\" does not read as a value. Accepted: a number from 0.0 to 1.0."},
      {30, "2", {}, "expected a number from 0.0 to 1.0."},
      {40, "\t7 ", std::int64_t{7}},
      {40, "7.5", {}, "\"7.5\" does not read as a value. Accepted: a whole number from 0 to 300."},
      {40, "301", {}, "expected a whole number from 0 to 300."},
      // A push button holds no value.
      {60, "1", {}, "it holds no value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " \"" + c.text + "\"");
    const auto before = instance.parameterValue(c.id);
    auto set = instance.setParameterValueFromText(c.id, c.text);
    if (c.read) {
      EXPECT_TRUE(set.ok()) << set.error().localizedDescription;
      EXPECT_EQ(instance.parameterValue(c.id), c.read);
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_TRUE(isHostError(set.error(), HostError::InvalidValue));
      EXPECT_THAT(set.error().localizedDescription, ::testing::EndsWith(": " + c.refusal));
      EXPECT_EQ(instance.parameterValue(c.id), before) << "a refusal changes nothing";
    }
  }
}

}  // namespace
}  // namespace host
