// The frame reader on an arbitrary byte stream from the peer: every frame is either a message
// or an error, and reading stops at the first error or the end of the stream.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

#include "xpc/Channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pair = xpc::Channel::createPair(4096);
  if (!pair) return 0;
  auto& [writer, reader] = pair.value();
  // Small inputs fit the socket buffer, so one write and a shutdown deliver the whole stream.
  if (size > 65536) return 0;
  if (size > 0 && ::send(writer->socket(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    return 0;
  writer->shutdown();
  for (int frames = 0;; ++frames) {
    if (frames > static_cast<int>(size)) std::abort();  // each frame consumes bytes
    if (!reader->receive()) break;
  }
  return 0;
}
