/*
 * Tests a socket channel that sends each message as a frame: an 8-byte header holding a 4-byte
 * length and a 4-byte descriptor count, then the body, with file descriptors passed alongside.
 * Pair makes a connected pair of channels with a given size limit, and writeRaw writes headers and
 * bodies straight onto the socket to build frames the channel would not send itself. The tests
 * cover passed descriptors, messages larger than the socket buffer, the error code for each kind
 * of broken frame, sending to a closed peer, and refusing an oversized message without writing
 * anything.
 */
#include "xpc/Channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "xpc/Errors.h"

namespace xpc {
namespace {

struct Pair {
  std::unique_ptr<Channel> a, b;
  explicit Pair(std::size_t limit = kDefaultMaximumMessageSize) {
    auto pair = Channel::createPair(limit);
    EXPECT_TRUE(pair.ok());
    a = std::move(pair.value().first);
    b = std::move(pair.value().second);
  }
};

// Writes a raw frame header (and optional body) straight onto the socket.
void writeRaw(int socket, std::uint32_t length, std::uint32_t descriptors,
              const std::vector<std::uint8_t>& body = {}) {
  std::uint8_t header[8];
  // The length and count are copied in host byte order.
  std::memcpy(header, &length, 4);
  std::memcpy(header + 4, &descriptors, 4);
  // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
  // which would end the test process.
  ASSERT_EQ(::send(socket, header, 8, MSG_NOSIGNAL), 8);
  if (!body.empty()) {
    ASSERT_EQ(::send(socket, body.data(), body.size(), MSG_NOSIGNAL), ssize_t(body.size()));
  }
}

TEST(Channel, PassesDescriptorsThatStayUsable) {
  Pair pair;
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  UniqueFd readEnd(pipes[0]);
  {
    // writeEnd lives only in this block, so the sender's copy is gone before the receiver uses its
    // own.
    FileDescriptor writeEnd{UniqueFd(pipes[1])};
    ASSERT_TRUE(pair.a->send({{"surface", writeEnd}, {"n", 1}}).ok());
  }  // the sender's copy is closed now; the receiver's must work alone
  ASSERT_TRUE(pair.a->send({{"n", 2}}).ok());

  auto first = pair.b->receive();
  ASSERT_TRUE(first.ok()) << first.error().localizedDescription;
  auto* fd = dictionaryGet<FileDescriptor>(*first, "surface");
  ASSERT_NE(fd, nullptr);
  // The received descriptor must have close-on-exec set.
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(::write(fd->get(), "ok", 2), 2);
  char text[2];
  ASSERT_EQ(::read(readEnd.get(), text, 2), 2);
  EXPECT_EQ(std::string(text, 2), "ok");

  auto second = pair.b->receive();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(dictionaryGetInt64(*second, "n"), 2);
  // The descriptor from the first message must not carry over into the second.
  EXPECT_EQ(dictionaryGet<FileDescriptor>(*second, "surface"), nullptr);
}

TEST(Channel, CarriesMessagesLargerThanTheSocketBuffer) {
  Pair pair;
  // 4 << 20 is 4,194,304 bytes.
  Data big(4 << 20);
  // i * 7 wraps into one byte, so any lost or shifted byte changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The send runs on its own thread because a message larger than the socket buffer cannot finish
  // until the receiver drains it.
  std::thread sender([&] { EXPECT_TRUE(pair.a->send({{"big", big}}).ok()); });
  auto received = pair.b->receive();
  sender.join();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(*dictionaryGet<Data>(*received, "big"), big);
}

TEST(Channel, RejectsBrokenFrames) {
  struct Case {
    const char* what;
    std::function<void(int socket)> write;
    ErrorCode expected;
  };
  const Case cases[] = {
      {"length over the limit", [](int s) { writeRaw(s, 1025, 0); }, ErrorCode::MessageTooLarge},
      {"too many descriptors announced", [](int s) { writeRaw(s, 5, 1000); },
       ErrorCode::MessageTooLarge},
      {"descriptors announced but none sent",
       [](int s) {
         // One descriptor is announced but the body goes out with a plain send, so no descriptor
         // arrives.
         writeRaw(s, 5, 1, {7, 0, 0, 0, 0});
       },
       ErrorCode::MalformedMessage},
      {"body that does not decode",
       [](int s) {
         writeRaw(s, 3, 0, {9, 9, 9});
       },
       ErrorCode::MalformedMessage},
      {"stream ends inside the body",
       [](int s) {
         // 100 body bytes are announced but only 2 are sent before the write side shuts down.
         writeRaw(s, 100, 0, {7, 0});
         ::shutdown(s, SHUT_WR);
       },
       ErrorCode::MalformedMessage},
      {"stream ends inside the header",
       [](int s) {
         // Only 3 of the 8 header bytes arrive before the stream ends.
         ASSERT_EQ(::send(s, "abc", 3, MSG_NOSIGNAL), 3);
         ::shutdown(s, SHUT_WR);
       },
       ErrorCode::MalformedMessage},
      {"clean end of stream", [](int s) { ::shutdown(s, SHUT_WR); },
       ErrorCode::ConnectionInterrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh pair, so bytes left over from one case cannot reach the next; the
    // 1024 limit makes 1025 one byte over.
    Pair pair(1024);
    c.write(pair.a->socket());
    auto received = pair.b->receive();
    ASSERT_FALSE(received.ok());
    EXPECT_TRUE(isError(received.error(), c.expected)) << received.error().localizedDescription;
  }
}

TEST(Channel, SendingToAClosedPeerFailsWithoutASignal) {
  Pair pair;
  // Resetting b closes its end of the socket.
  pair.b.reset();
  auto sent = pair.a->send({{"n", 1}});
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(isError(sent.error(), ErrorCode::ConnectionInterrupted));
}

TEST(Channel, RefusesToSendOverTheLimit) {
  // The 100-byte payload alone is over the 64-byte limit.
  Pair pair(64);
  auto sent = pair.a->send({{"data", Data(100)}});
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(isError(sent.error(), ErrorCode::MessageTooLarge));
  // Nothing was written: the next message still arrives intact.
  ASSERT_TRUE(pair.a->send({{"n", 1}}).ok());
  auto received = pair.b->receive();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(dictionaryGetInt64(*received, "n"), 1);
}

}  // namespace
}  // namespace xpc
