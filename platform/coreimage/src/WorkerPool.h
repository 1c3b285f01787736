#pragma once

#include <cstddef>
#include <functional>

namespace coreimage::detail {

// Runs body(0) … body(count - 1), spread over the layer's process-wide worker pool (made on
// first use, one thread per core minus the caller's) and the calling thread, and returns when
// all have run. Called from a pool thread it runs inline, so nested work never waits on the
// pool. `body` must not throw.
void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

// Threads that work on one parallelFor: the pool's plus the caller.
std::size_t workerCount();

}  // namespace coreimage::detail
