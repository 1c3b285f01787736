#include <malloc.h>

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
  keepFrameBuffersMapped();
  fxplug::FxPrincipal::startServicePrincipal();
  return 0;
}
