#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace xpc {

// Limits that every message keeps, checked on both sides of a connection.
inline constexpr std::size_t kDefaultMaximumMessageSize = 16u << 20;  // bytes of the body
inline constexpr std::size_t kMaximumDescriptorsPerMessage = 64;
inline constexpr int kMaximumNestingDepth = 32;  // arrays and dictionaries inside each other

// The body of a message: the encoded top-level dictionary, and the descriptors it refers to
// by index, in order. The descriptors are borrowed from the dictionary's objects.
struct EncodedMessage {
  std::vector<std::uint8_t> bytes;
  std::vector<int> descriptors;
};

// Encodes a dictionary. Fails for nesting deeper than kMaximumNestingDepth, more than
// kMaximumDescriptorsPerMessage descriptors or a body over `maximumSize`.
foundation::Result<EncodedMessage> encodeMessage(
    const Dictionary& message, std::size_t maximumSize = kDefaultMaximumMessageSize);

// Decodes a body received with `descriptors` (taken over: those not referred to are closed).
// Any malformed input (unknown tag, truncated or trailing bytes, duplicate key, descriptor
// index out of range, nesting too deep, a top level that is not a dictionary) gives an error.
// Never reads outside `bytes` and never allocates more than the input can justify.
foundation::Result<Dictionary> decodeMessage(std::span<const std::uint8_t> bytes,
                                             std::vector<UniqueFd> descriptors = {});

}  // namespace xpc
