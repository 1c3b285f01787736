#pragma once

#include <cstddef>
#include <cstdint>

namespace metal::detail {

// Pixel memory of textures that own their pixels: `size` bytes, 64-byte aligned, zero-filled;
// null when the system gives none. Frame-sized blocks are fresh pages mapped for the texture
// (huge pages where the system allows): they read as zero with no clear, and are faulted in by
// whoever writes them first, usually the pool's workers in parallel. Safe from any thread.
std::uint8_t* allocateTextureMemory(std::size_t size);
// Gives back a block from allocateTextureMemory of the same `size`.
void releaseTextureMemory(std::uint8_t* data, std::size_t size);

}  // namespace metal::detail
