#include "xpc/Connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "xpc/Errors.h"
#include "xpc/Listener.h"

namespace xpc {
namespace {

using namespace std::chrono_literals;

// A Connection on one end and serveRequests on the other, in a thread of its own.
class Served {
 public:
  explicit Served(RequestHandler handler, ListenerOptions options = {},
                  std::size_t maximumMessageSize = kDefaultMaximumMessageSize) {
    auto pair = Channel::createPair(maximumMessageSize);
    EXPECT_TRUE(pair.ok());
    server_ = std::move(pair.value().second);
    client = std::make_unique<Connection>(std::move(pair.value().first));
    thread_ = std::thread([this, handler = std::move(handler), options] {
      outcome_.emplace(serveRequests(*server_, handler, options));
    });
  }
  ~Served() {
    client.reset();
    thread_.join();
  }
  // Closes the client and waits for the server to stop; its outcome.
  foundation::Result<void> finish() {
    client->cancel();
    thread_.join();
    thread_ = std::thread([] {});
    return *outcome_;
  }

  std::unique_ptr<Connection> client;

 private:
  std::unique_ptr<Channel> server_;
  std::optional<foundation::Result<void>> outcome_;
  std::thread thread_;
};

TEST(Connection, ManyThreadsGetTheirOwnReplies) {
  std::atomic<int> inHandler{0}, mostAtOnce{0};
  Served served(
      [&](const Dictionary& request) -> foundation::Result<Dictionary> {
        int now = ++inHandler;
        for (int seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        // Vary the order in which replies leave.
        std::this_thread::sleep_for(
            std::chrono::microseconds(*dictionaryGetInt64(request, "v") % 7 * 100));
        --inHandler;
        return Dictionary{{"echo", *dictionaryGetInt64(request, "v")}};
      },
      {.workerCount = 4, .maximumQueued = 8});

  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::int64_t v = t * 1000 + i;
        auto reply = served.client->sendMessageWithReplySync({{"v", v}}, 10s);
        if (!reply.ok() || dictionaryGetInt64(*reply, "echo") != v) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_GT(mostAtOnce, 1) << "requests were served one at a time";
  EXPECT_TRUE(served.finish().ok());
}

TEST(Connection, HandlerErrorsArriveAsErrors) {
  Served served([](const Dictionary&) -> foundation::Result<Dictionary> {
    return foundation::Error{"TestDomain", 42, "It went wrong."};
  });
  auto reply = served.client->sendMessageWithReplySync({}, 10s);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().domain, "TestDomain");
  EXPECT_EQ(reply.error().code, 42);
  EXPECT_EQ(reply.error().localizedDescription, "It went wrong.");
}

TEST(Connection, AReplyTooLargeToSendArrivesAsAnError) {
  Served served(
      [](const Dictionary&) -> foundation::Result<Dictionary> {
        return Dictionary{{"data", Data(4096)}};
      },
      {}, 1024);
  auto reply = served.client->sendMessageWithReplySync({}, 10s);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(isError(reply.error(), ErrorCode::MessageTooLarge))
      << reply.error().localizedDescription;
  // A request too large to send fails alone; the connection goes on.
  auto big = served.client->sendMessageWithReplySync({{"data", Data(4096)}}, 10s);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(isError(big.error(), ErrorCode::MessageTooLarge));
  EXPECT_FALSE(served.client->invalidationError().has_value());
}

TEST(Connection, PeerDeathFailsPendingAndLaterCalls) {
  auto pair = Channel::createPair();
  ASSERT_TRUE(pair.ok());
  auto peer = std::move(pair.value().second);
  Connection client(std::move(pair.value().first));

  std::thread dying([&] {
    // Take two requests, answer neither, then go away.
    ASSERT_TRUE(peer->receive().ok());
    ASSERT_TRUE(peer->receive().ok());
    peer.reset();
  });
  std::vector<std::thread> callers;
  std::atomic<int> interrupted{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      auto reply = client.sendMessageWithReplySync({}, 60s);
      if (!reply.ok() && isError(reply.error(), ErrorCode::ConnectionInterrupted)) ++interrupted;
    });
  }
  for (auto& c : callers) c.join();
  dying.join();
  EXPECT_EQ(interrupted, 2);
  auto later = client.sendMessageWithReplySync({}, 60s);
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(isError(later.error(), ErrorCode::ConnectionInterrupted));
  EXPECT_TRUE(client.invalidationError().has_value());
}

TEST(Connection, TimesOutAndStaysUsable) {
  std::atomic<bool> first{true};
  Served served([&](const Dictionary&) -> foundation::Result<Dictionary> {
    if (first.exchange(false)) std::this_thread::sleep_for(300ms);
    return Dictionary{{"ok", true}};
  });
  auto late = served.client->sendMessageWithReplySync({}, 20ms);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(isError(late.error(), ErrorCode::TimedOut));
  auto next = served.client->sendMessageWithReplySync({}, 10s);
  ASSERT_TRUE(next.ok()) << next.error().localizedDescription;
  EXPECT_EQ(dictionaryGetBool(*next, "ok"), true);
}

TEST(Listener, StopsOnAMessageWithoutRequestIDOrAMalformedFrame) {
  for (bool malformed : {false, true}) {
    SCOPED_TRACE(malformed ? "malformed frame" : "no request ID");
    auto pair = Channel::createPair();
    ASSERT_TRUE(pair.ok());
    auto& [client, server] = pair.value();
    std::atomic<int> handled{0};
    if (malformed) {
      std::uint8_t frame[] = {3, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE};
      ASSERT_EQ(::send(client->socket(), frame, sizeof frame, MSG_NOSIGNAL), ssize_t(sizeof frame));
    } else {
      ASSERT_TRUE(client->send({{"no id", true}}).ok());
    }
    auto outcome = serveRequests(*server, [&](const Dictionary&) -> foundation::Result<Dictionary> {
      ++handled;
      return Dictionary{};
    });
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(isError(outcome.error(), ErrorCode::MalformedMessage));
    EXPECT_EQ(handled, 0);
    // The listener closed its end: the client sees the end of the stream.
    auto end = client->receive();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(isError(end.error(), ErrorCode::ConnectionInterrupted));
  }
}

TEST(Listener, FinishesRequestsInFlightBeforeReturning) {
  auto pair = Channel::createPair();
  ASSERT_TRUE(pair.ok());
  auto& [client, server] = pair.value();
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(client->send({{"id", i}}).ok());
  client->shutdown();
  auto outcome = serveRequests(*server,
                               [&](const Dictionary&) -> foundation::Result<Dictionary> {
                                 std::this_thread::sleep_for(5ms);
                                 ++finished;
                                 return Dictionary{};
                               },
                               {.workerCount = 2, .maximumQueued = 2});
  EXPECT_TRUE(outcome.ok());
  EXPECT_EQ(finished, 6);
}

}  // namespace
}  // namespace xpc
