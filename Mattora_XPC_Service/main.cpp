#include <malloc.h>

#include "coreml/RuntimeTelemetry.h"
#include "fxplug/FxPrincipal.h"

namespace {

// Every frame makes and drops frame-sized heap buffers (pixel buffers, image planes). With
// glibc's adaptive defaults the heap top they leave free is handed back to the system at the
// end of a frame whenever nothing longer-lived happens to sit above it, and the next frame
// pays a page fault and a page clear for every page again. Buffers up to the largest size the
// allocator allows are kept in the heap, and freed memory stays mapped for the next frame; the
// service hands it back once it has gone idle (see FxServiceDispatcher).
constexpr int kHeapBlocksUpTo = 32 << 20;
constexpr int kKeptFreeHeap = 512 << 20;

void keepFrameBuffersMapped() {
  mallopt(M_MMAP_THRESHOLD, kHeapBlocksUpTo);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
}

}  // namespace

int main() {
  // The effect keys the user's footage: it reports nothing about it and leaves no file behind
  // but its output and log. Set while the process still has one thread.
  (void)coreml::disableRuntimeTelemetry();
  keepFrameBuffersMapped();
  fxplug::FxPrincipal::startServicePrincipal();
  return 0;
}
