/*
 * Tests parseStringsTable, which turns the text of a strings table into a map from key to value or
 * into an error. The cases cover comments, escapes, unquoted words, a key with no value, a
 * repeated key where the later entry wins, byte order marks for UTF-8 and both UTF-16 orders, and
 * malformed input. Malformed input must give an error and no entries at all, never a partial map.
 */
#include "foundation/StringsTable.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::string text;
  std::map<std::string, std::string> expected;
};

TEST(StringsTable, ParsesTheTextFormat) {
  const Case cases[] = {
      {"plain", "\"a\" = \"b\";", {{"a", "b"}}},
      {"spacing and comments",
       "/* header */\n\"人\" = \"Person\"; // trailing\n  \"k2\"\t=\t\"v2\" ;",
       {{"人", "Person"}, {"k2", "v2"}}},
      {"escapes", R"("q" = "say \"hi\"\n\\ \t";)", {{"q", "say \"hi\"\n\\ \t"}}},
      {"unicode escape", R"("u" = "\U4EBA\u00e9";)", {{"u", "人é"}}},
      {"surrogate pair", R"("e" = "\UD83D\UDE00";)", {{"e", "\xF0\x9F\x98\x80"}}},
      {"bare words", "key = value;", {{"key", "value"}}},
      {"key only", "\"same\";", {{"same", "same"}}},
      {"later entry wins", "\"a\" = \"1\"; \"a\" = \"2\";", {{"a", "2"}}},
      {"utf8 bom", "\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
      {"empty", "  /* nothing */ ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = foundation::parseStringsTable(c.text);
    ASSERT_FALSE(result.error) << result.error->localizedDescription;
    EXPECT_EQ(result.entries, c.expected);
  }
}

TEST(StringsTable, DecodesUtf16WithByteOrderMark) {
  // Builds UTF-16 by hand: the byte order mark, then each code unit as high then low byte for
  // big-endian, swapped for little-endian.
  auto utf16 = [](const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
      char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
      bytes += bigEndian ? hi : lo;
      bytes += bigEndian ? lo : hi;
    }
    return bytes;
  };
  for (bool bigEndian : {false, true}) {
    auto result = foundation::parseStringsTable(utf16(u"\"人v2\" = \"Person v2\";", bigEndian));
    ASSERT_FALSE(result.error);
    EXPECT_EQ(result.entries.at("人v2"), "Person v2");
  }
}

TEST(StringsTable, RejectsMalformedText) {
  // Each text breaks one rule: a missing semicolon, a missing equals sign, an unterminated string,
  // an unclosed comment, a missing key, a missing value, and a \U escape with too few digits.
  for (const char* text : {"\"a\" = \"b\"", "\"a\" \"b\";", "\"a\" = \"b", "/* open", "= \"b\";",
                           "\"a\" = ;", "\"a\" = \"\\U12\";"}) {
    SCOPED_TRACE(text);
    auto result = foundation::parseStringsTable(text);
    EXPECT_TRUE(result.error);
    EXPECT_TRUE(result.entries.empty());
  }
}

}  // namespace
