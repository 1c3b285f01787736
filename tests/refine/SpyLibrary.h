#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the recording shader library saw of one dispatch of one of its kernels.
struct SpyDispatch {
  std::string kernel;
  // Pixel memory of textures 0, 1 and 2 (null when unbound): names each texture.
  const std::uint8_t* texture0 = nullptr;
  const std::uint8_t* texture1 = nullptr;
  const std::uint8_t* texture2 = nullptr;
  // Bytes bound at buffers 0 and 1.
  std::vector<std::uint8_t> buffer0;
  std::vector<std::uint8_t> buffer1;
  std::uint32_t threadgroupsWide = 0;
  std::uint32_t threadgroupsHigh = 0;
  std::uint32_t threadsWide = 0;
  std::uint32_t threadsHigh = 0;
};

// Exported by the recording library: moves out everything recorded since the last call.
extern "C" using SpyTakeDispatches = void(std::vector<SpyDispatch> * out);
inline constexpr const char* kSpyTakeSymbol = "refineSpyTakeDispatches";
