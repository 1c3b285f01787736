// Feeds arbitrary bytes to the plug-in state reader: it must never crash, and every state it
// accepts must encode back to an image that decodes to the same numeric fields.
#include <cstdint>
#include <cstdlib>

#include "FxMyParaameter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = decodePluginState(foundation::Data(data, data + size));
  if (!record) return 0;
  auto image = encodePluginState(*record);
  auto again = decodePluginState(image);
  if (!again || encodePluginState(*again) != image) std::abort();
  return 0;
}
