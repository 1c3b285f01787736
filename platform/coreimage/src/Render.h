#pragma once

#include <functional>

#include "Node.h"

namespace coreimage::detail {

// Evaluates `rect` of the recipe in bands of rows spread over the worker pool and hands each
// finished band to `sink` (called concurrently, on disjoint rows).
void renderInBands(const Node& node, const PixelRect& rect,
                   const std::function<void(const Tile&)>& sink);

}  // namespace coreimage::detail
