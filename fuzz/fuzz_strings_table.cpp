// Feeds arbitrary bytes to the strings-table parser: it must never crash or hang, and a table
// it rejects yields no entries.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/StringsTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result =
      foundation::parseStringsTable(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result.error && !result.entries.empty()) std::abort();
  return 0;
}
