#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Error.h"

namespace foundation {

// Parses the text of a `.strings` table ("key" = "value"; with /* */ and // comments and
// backslash escapes, \U hex escapes included). Accepts UTF-8 and UTF-16 with a byte-order
// mark. Gives an error for text that is not such a table; never throws.
struct StringsParseResult {
  std::map<std::string, std::string> entries;
  std::optional<Error> error;
};
StringsParseResult parseStringsTable(std::string_view bytes);

}  // namespace foundation
