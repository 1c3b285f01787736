#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "foundation/Result.h"
#include "xpc/MessageCodec.h"
#include "xpc/Object.h"

namespace xpc {

// One end of a Unix-domain stream socket carrying framed messages. A frame is a header
// (u32 body length, u32 descriptor count, little-endian) and the encoded body; the frame's
// descriptors travel with SCM_RIGHTS attached to its first byte. Owns the socket.
//
// Threads: `send` may be called from any thread (frames never interleave); `receive` from one
// thread at a time; `shutdown` from any thread, to wake a blocked `receive`.
class Channel {
 public:
  explicit Channel(UniqueFd socket, std::size_t maximumMessageSize = kDefaultMaximumMessageSize);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Two connected channels (a socketpair, close-on-exec).
  static foundation::Result<std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>>>
  createPair(std::size_t maximumMessageSize = kDefaultMaximumMessageSize);

  // Writes one message. Fails (ConnectionInterrupted) when the peer has gone, or before
  // writing anything when the message breaks a limit.
  foundation::Result<void> send(const Dictionary& message);

  // Asked on the receiving thread whenever the rest of a begun frame is not there yet: how long
  // to wait for more before asking again, or none to give up on the frame.
  using Patience = std::function<std::optional<std::chrono::milliseconds>()>;

  // Reads the next message. ConnectionInterrupted at a clean end of the stream; any framing
  // or decoding fault (oversized header, truncated frame, descriptor count mismatch, bad
  // body) gives an error after which the stream cannot be trusted: the caller closes it.
  // With `patience`, a frame whose rest does not come fails with TimedOut once it gives up
  // (bytes that came meanwhile are read first); without, the wait has no end.
  foundation::Result<Dictionary> receive(const Patience& patience = {});

  // Waits up to `wait` for something to read (data, the end of the stream or an error); whether
  // there is. A failed wait says yes, leaving the answer to `receive`. From the receiving thread.
  bool waitReadable(std::chrono::milliseconds wait) const;

  // Shuts the socket down both ways: the peer sees the end of the stream and a blocked
  // `receive` here returns. The descriptor stays open until destruction.
  void shutdown();

  int socket() const { return socket_.get(); }
  std::size_t maximumMessageSize() const { return maximumMessageSize_; }

 private:
  UniqueFd socket_;
  std::size_t maximumMessageSize_;
  std::mutex sendLock_;  // guards writes to socket_, so frames never interleave
};

}  // namespace xpc
