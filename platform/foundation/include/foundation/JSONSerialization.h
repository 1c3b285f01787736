#pragma once

#include <optional>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Value.h"

namespace foundation {

// JSON text to a value, as the platform's JSON reader gives it: objects become Dictionary,
// arrays Array, strings std::string, true/false bool (never a number), null an empty Value,
// whole numbers that fit std::int64_t, every other number double. The top level may be any
// value. Duplicate keys keep the last one. None, with the reason through `error`, for text
// that is not one complete JSON value in UTF-8, or that nests deeper than kJSONMaxDepth.
inline constexpr int kJSONMaxDepth = 512;
std::optional<Value> JSONObjectWithData(std::string_view bytes, Error* error = nullptr);

}  // namespace foundation
