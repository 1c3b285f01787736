/*
 * Parses a strings table of `key = value;` pairs, with keys and values quoted or bare, into a map.
 * parseStringsTable strips a UTF-8 byte-order mark, or converts UTF-16 marked by one to UTF-8.
 * Parser then walks the text with a single cursor, skipping blanks and comments between tokens and
 * decoding escapes in quoted tokens into UTF-8. Any syntax error clears every entry and reports
 * the byte offset; a repeated key keeps its last value.
 */
#include "foundation/StringsTable.h"

#include <cstdint>

namespace foundation {

namespace {

// Encodes one code point in 1 to 4 UTF-8 bytes, e.g. 0xE9 (below 0x800) gives 0xC3 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 (with the byte order given) to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> std::uint32_t {
    auto b0 = static_cast<std::uint8_t>(bytes[i]), b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
  };
  // Takes two bytes per unit; an odd trailing byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    // A high surrogate joins a following low one, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Skips the low unit; the loop step skips the high one.
        i += 2;
        continue;
      }
    }
    appendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  return out;
}

// Recursive-descent reader over a borrowed view; the text must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  StringsParseResult parse() {
    StringsParseResult result;
    for (;;) {
      if (!skipSpaceAndComments()) return fail(result, "unterminated comment");
      // End of input between entries is the only normal exit, so empty text gives no entries and
      // no error.
      if (pos_ >= s_.size()) return result;
      auto key = readToken();
      if (!key) return fail(result, "expected a key");
      if (!skipSpaceAndComments()) return fail(result, "unterminated comment");
      std::string value;
      if (peek() == ';') {
        value = *key;  // "key"; stands for "key" = "key";
      } else {
        if (peek() != '=') return fail(result, "expected '='");
        ++pos_;
        if (!skipSpaceAndComments()) return fail(result, "unterminated comment");
        auto v = readToken();
        if (!v) return fail(result, "expected a value");
        value = std::move(*v);
        if (!skipSpaceAndComments()) return fail(result, "unterminated comment");
      }
      if (peek() != ';') return fail(result, "expected ';'");
      ++pos_;
      // A later duplicate key replaces the earlier value.
      result.entries.insert_or_assign(std::move(*key), std::move(value));
    }
  }

 private:
  // Clears the entries, so a failure never returns part of a table. The offset counts bytes of the
  // converted, mark-stripped text, not of a UTF-16 file.
  StringsParseResult& fail(StringsParseResult& result, const char* what) {
    result.entries.clear();
    result.error = Error{"NSCocoaErrorDomain", 3840,
                         std::string("The strings table is not valid: ") + what + " at byte " +
                             std::to_string(pos_) + "."};
    return result;
  }

  // A NUL at the end matches no expected punctuation, so end of input inside an entry reports the
  // token that was expected.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

  // False for a comment that never ends.
  bool skipSpaceAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else if (s_.substr(pos_, 2) == "//") {
        // A line comment runs to the newline or to the end of the text, so only a block comment
        // can fail.
        auto end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else {
        break;
      }
    }
    return true;
  }

  // Bare tokens allow letters, digits and _ $ / : . -, so `a.b` is one token but `a+b` stops at
  // '+'.
  static bool isBareChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  // Gives none when the cursor is at neither a quote nor a bare character, or when a quoted token
  // is bad.
  std::optional<std::string> readToken() {
    if (peek() == '"') return readQuoted();
    size_t start = pos_;
    while (pos_ < s_.size() && isBareChar(s_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Exactly four hex digits, e.g. "00e9" gives 0xE9; the cursor moves only on success.
  std::optional<std::uint32_t> readHex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(s_[pos_ + i]);
      if (h < 0) return std::nullopt;
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    pos_ += 4;
    return v;
  }

  std::optional<std::string> readQuoted() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'U':
        case 'u': {
          auto cp = readHex4();
          if (!cp) return std::nullopt;
          // Only a following `\U` is tried as the low half. If it is no low surrogate, the cursor
          // goes back so that escape is decoded on its own.
          if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(pos_, 2) == "\\U") {
            size_t save = pos_;
            pos_ += 2;
            auto low = readHex4();
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              appendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
              break;
            }
            pos_ = save;
          }
          appendUtf8(out, (*cp >= 0xD800 && *cp < 0xE000) ? 0xFFFD : *cp);
          break;
        }
        default:
          // An octal escape gives a code point, not a raw byte: \101 is 65, 'A', and \351 is 233,
          // written as two UTF-8 bytes.
          if (e >= '0' && e <= '7') {  // up to three octal digits
            unsigned v = static_cast<unsigned>(e - '0');
            for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
              v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            appendUtf8(out, v);
          } else {
            out += e;  // \" \\ \' and any other escaped character stand for themselves
          }
      }
    }
    return std::nullopt;  // no closing quote
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// FF FE means little-endian UTF-16 and FE FF big-endian. `converted` outlives the parse because
// `bytes` then views it.
StringsParseResult parseStringsTable(std::string_view bytes) {
  std::string converted;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    converted = utf16ToUtf8(bytes.substr(2), false);
    bytes = converted;
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
             static_cast<unsigned char>(bytes[1]) == 0xFF) {
    converted = utf16ToUtf8(bytes.substr(2), true);
    bytes = converted;
  } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    bytes.remove_prefix(3);
  }
  return Parser(bytes).parse();
}

}  // namespace foundation
