// The message decoder on arbitrary bytes: it must never crash, hang or over-allocate, and
// whatever it accepts must encode back to a form that decodes to the same encoding.
#include <cstdint>
#include <cstdlib>

#include "xpc/MessageCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = xpc::decodeMessage({data, size});
  if (!decoded) return 0;
  auto encoded = xpc::encodeMessage(*decoded);
  if (!encoded) std::abort();  // an accepted message always fits the limits it came in
  auto again = xpc::decodeMessage(encoded->bytes);
  if (!again) std::abort();
  auto reencoded = xpc::encodeMessage(*again);
  if (!reencoded || reencoded->bytes != encoded->bytes) std::abort();
  return 0;
}
