/*
 * Frames dictionaries over a Unix stream socket: an 8-byte header with the body length and the
 * descriptor count, then the encoded body, with the message's descriptors passed as SCM_RIGHTS on
 * the frame's first bytes. `send` encodes through `encodeMessage` and writes header and body with
 * `sendmsg` under `sendLock_`, so frames from several threads never interleave. `receive` reads
 * the header, checks it against the size and descriptor limits, reads exactly the body, and hands
 * body and gathered descriptors to `decodeMessage`. `createPair` makes two connected channels.
 */
#include "xpc/Channel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "xpc/Errors.h"

namespace xpc {

namespace {

// Four bytes of body length, then four of descriptor count, both copied in native byte order.
constexpr std::size_t kHeaderSize = 8;

// Callers treat ConnectionInterrupted as the peer having gone rather than as a bad message.
foundation::Error interrupted() {
  return makeError(ErrorCode::ConnectionInterrupted, "The connection was closed by its peer.");
}

// Must be called while errno still holds the failing call's value; every system failure is
// reported as a lost connection.
foundation::Error systemError(const char* what) {
  return makeError(ErrorCode::ConnectionInterrupted,
                   std::string(what) + " failed: " + std::strerror(errno));
}

// Takes every descriptor out of the control messages of `header`.
void collectDescriptors(msghdr& header, std::vector<UniqueFd>& out) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The payload after the control header is a packed int array; e.g. a message carrying 3
    // descriptors has cmsg_len CMSG_LEN(12), giving 3.
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // Each received descriptor is owned at once, so it is closed if the frame is later rejected.
      out.emplace_back(fd);
    }
  }
}

}  // namespace

Channel::Channel(UniqueFd socket, std::size_t maximumMessageSize)
    : socket_(std::move(socket)), maximumMessageSize_(maximumMessageSize) {}

Channel::~Channel() = default;

foundation::Result<std::pair<std::unique_ptr<Channel>, std::unique_ptr<Channel>>>
Channel::createPair(std::size_t maximumMessageSize) {
  int fds[2];
  // SOCK_CLOEXEC keeps both ends from surviving an exec.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return systemError("socketpair");
  return std::pair(std::make_unique<Channel>(UniqueFd(fds[0]), maximumMessageSize),
                   std::make_unique<Channel>(UniqueFd(fds[1]), maximumMessageSize));
}

foundation::Result<void> Channel::send(const Dictionary& message) {
  // A broken limit fails here, before any byte is written, so the stream stays usable.
  auto encoded = encodeMessage(message, maximumMessageSize_);
  if (!encoded) return encoded.error();
  const auto& body = encoded->bytes;
  const auto& fds = encoded->descriptors;

  std::uint8_t header[kHeaderSize];
  const auto length = static_cast<std::uint32_t>(body.size());
  const auto count = static_cast<std::uint32_t>(fds.size());
  std::memcpy(header, &length, 4);
  std::memcpy(header + 4, &count, 4);

  // Sized by CMSG_SPACE for every descriptor; left empty when there are none, so no control
  // message is sent.
  std::vector<char> control(fds.empty() ? 0 : CMSG_SPACE(fds.size() * sizeof(int)));
  // Held across the whole loop: after a partial write the rest of this frame goes out before any
  // other thread's frame.
  std::lock_guard guard(sendLock_);
  std::size_t sent = 0;
  const std::size_t total = kHeaderSize + body.size();
  // `sendmsg` may take fewer bytes than offered; e.g. for 8 + 100 bytes, if the first call takes
  // 50, the next sends the body from offset 42.
  while (sent < total) {
    iovec parts[2];
    int partCount = 0;
    // Until the header is fully out, the rest of it and the whole body go in one call.
    if (sent < kHeaderSize) {
      parts[partCount++] = {header + sent, kHeaderSize - sent};
      if (!body.empty()) parts[partCount++] = {const_cast<std::uint8_t*>(body.data()), body.size()};
    } else {
      std::size_t offset = sent - kHeaderSize;
      parts[partCount++] = {const_cast<std::uint8_t*>(body.data()) + offset, body.size() - offset};
    }
    msghdr header_{};
    header_.msg_iov = parts;
    header_.msg_iovlen = partCount;
    // Attached only while nothing has been sent, so a retry after EINTR with `sent` still 0
    // attaches them again, but a later partial write never does.
    if (sent == 0 && !fds.empty()) {
      // The descriptors ride on the frame's first byte.
      header_.msg_control = control.data();
      header_.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&header_);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t n = ::sendmsg(socket_.get(), &header_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return interrupted();
      return systemError("sendmsg");
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

foundation::Result<Dictionary> Channel::receive(const Patience& patience) {
  // Gathers descriptors over both the header read and the body read.
  std::vector<UniqueFd> fds;
  // Reads exactly `size` bytes into `out`, gathering descriptors. Never asks for more than the
  // current frame holds, so descriptors of the next frame are never taken early.
  auto readExactly = [&](std::uint8_t* out, std::size_t size,
                         bool atFrameStart) -> foundation::Result<void> {
    std::size_t got = 0;
    // Room for the most descriptors a frame may carry; more sets MSG_CTRUNC. Aligned for the CMSG
    // macros.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaximumDescriptorsPerMessage * sizeof(int))];
    while (got < size) {
      // Once the frame has begun, its rest is waited for only as long as `patience` allows.
      // The wait it asks for is measured from its answer, and when it gives up the socket is
      // looked at once more: bytes that came while this process was stopped are read first.
      if (patience && !(atFrameStart && got == 0)) {
        while (!waitReadable(std::chrono::milliseconds(0))) {
          const auto wait = patience();
          if (!wait) {
            if (waitReadable(std::chrono::milliseconds(0))) break;
            return makeError(ErrorCode::TimedOut, "The rest of a frame did not come in time.");
          }
          // The result is ignored: the enclosing loop checks readability again with a zero wait.
          waitReadable(*wait);
        }
      }
      iovec part{out + got, size - got};
      msghdr header{};
      header.msg_iov = &part;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec.
      ssize_t n = ::recvmsg(socket_.get(), &header, MSG_CMSG_CLOEXEC);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ECONNRESET) return interrupted();
        return systemError("recvmsg");
      }
      // Collected before the truncation check, so the descriptors that did arrive are owned and
      // closed on failure.
      collectDescriptors(header, fds);
      if (header.msg_flags & MSG_CTRUNC)
        return makeError(ErrorCode::MessageTooLarge, "A frame carries too many descriptors.");
      // End of stream at a frame boundary is a normal close; anywhere else the frame is
      // incomplete.
      if (n == 0) {
        if (atFrameStart && got == 0) return interrupted();
        return makeError(ErrorCode::MalformedMessage, "The stream ended inside a frame.");
      }
      got += static_cast<std::size_t>(n);
    }
    return {};
  };

  std::uint8_t header[kHeaderSize];
  // At the frame's start `patience` is not consulted, so an idle connection blocks in `recvmsg`
  // until a frame or the end of stream.
  if (auto r = readExactly(header, kHeaderSize, true); !r) return r.error();
  std::uint32_t length = 0, count = 0;
  std::memcpy(&length, header, 4);
  std::memcpy(&count, header + 4, 4);
  // Checked before the body is allocated, so a header cannot make this allocate more than
  // `maximumMessageSize_` bytes.
  if (length > maximumMessageSize_)
    return makeError(ErrorCode::MessageTooLarge, "A frame is larger than the connection allows.");
  if (count > kMaximumDescriptorsPerMessage)
    return makeError(ErrorCode::MessageTooLarge, "A frame carries too many descriptors.");

  std::vector<std::uint8_t> body(length);
  if (auto r = readExactly(body.data(), body.size(), false); !r) return r.error();
  // The descriptors received must match the header's count exactly.
  if (fds.size() != count)
    return makeError(ErrorCode::MalformedMessage, "A frame's descriptors do not match its header.");
  return decodeMessage(body, std::move(fds));
}

bool Channel::waitReadable(std::chrono::milliseconds wait) const {
  pollfd entry{socket_.get(), POLLIN, 0};
  // Clamped to [0, INT_MAX] milliseconds, poll's timeout range.
  const auto timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT_MAX));
  int ready;
  while ((ready = ::poll(&entry, 1, timeout)) < 0 && errno == EINTR) {
  }
  // True on readable data, on hangup or error events, and when poll fails other than by EINTR, so
  // callers then go on to a read that reports the condition.
  return ready != 0;
}

void Channel::shutdown() { ::shutdown(socket_.get(), SHUT_RDWR); }

}  // namespace xpc
