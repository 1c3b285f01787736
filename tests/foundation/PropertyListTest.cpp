/*
 * Round-trips one dictionary holding each kind of value through writePropertyList and
 * readPropertyList, and checks that empty text, text that is not a plist and a missing file each
 * give no result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/Bundle.h"

TEST(PropertyList, WritesAndReadsBackEveryKind) {
  foundation::Dictionary dict{
      {"bool", foundation::Value(true)},
      {"int", foundation::Value(std::int64_t{-42})},
      {"real", foundation::Value(2.5)},
      {"text", foundation::Value("版本")},
      {"data", foundation::Value(foundation::Data{0, 1, 255})},
      {"array", foundation::Value(foundation::Array{foundation::Value(1), foundation::Value("x")})},
      {"nested", foundation::Value(foundation::Dictionary{{"k", foundation::Value(false)}})},
  };
  // The process ID keeps test processes running side by side off one file; the file is removed
  // before the ASSERT, so a failed read still leaves nothing behind.
  auto path = std::filesystem::temp_directory_path() / ("plist-" + std::to_string(getpid()));
  ASSERT_TRUE(foundation::writePropertyList(path.string(), foundation::Value(dict)));
  auto back = foundation::readPropertyList(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, foundation::Value(dict));
}

TEST(PropertyList, RejectsGarbage) {
  EXPECT_FALSE(foundation::parsePropertyList(""));
  EXPECT_FALSE(foundation::parsePropertyList("not a plist"));
  EXPECT_FALSE(foundation::readPropertyList("/nonexistent/file.plist"));
}
