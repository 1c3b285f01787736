#pragma once

#include <cstdint>
#include <functional>

#include "Node.h"

namespace coreimage::detail {

// Evaluates `rect` of the recipe in bands of rows spread over the worker pool and hands each
// finished band to `sink` (called concurrently, on disjoint rows).
void renderInBands(const Node& node, const PixelRect& rect,
                   const std::function<void(const Tile&)>& sink);
// When the recipe is a source that covers `rect` and converts to `format` directly: writes
// `rect` of it in `format`, row y at row(y), in bands over the worker pool, and gives true (the
// same pixels renderInBands and storeRow would give). False, having written nothing, otherwise.
bool convertInBands(const Node& node, const PixelRect& rect, metal::PixelFormat format,
                    const std::function<std::uint8_t*(std::int64_t y)>& row);

}  // namespace coreimage::detail
