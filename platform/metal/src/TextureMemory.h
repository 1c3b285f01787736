#pragma once

#include <cstddef>
#include <cstdint>

namespace metal::detail {

// Pixel memory of textures that own their pixels: `size` bytes, 64-byte aligned, zero-filled;
// null when the system gives none. Frame-sized blocks are mapped (huge pages where the system
// allows); a block of the same size given back lately is reused, cleared by the pool's workers,
// otherwise fresh pages are mapped, which read as zero with no clear and are faulted in by
// whoever writes them first. Safe from any thread.
std::uint8_t* allocateTextureMemory(std::size_t size);
// Gives back a block from allocateTextureMemory of the same `size`. A bounded number of
// frame-sized blocks stay mapped for reuse.
void releaseTextureMemory(std::uint8_t* data, std::size_t size);

}  // namespace metal::detail
