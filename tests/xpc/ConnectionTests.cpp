#include "xpc/Connection.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "foundation/Progress.h"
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

// A call clock that moves only when the test moves it. The reader looks at it again every
// millisecond of real time, which only decides how soon it notices a move. `freeze` parks the
// reader as a stopped process would be: it reads nothing until `thaw`.
class ManualClock final : public CallClock {
 public:
  time_point now() override { return time_point(std::chrono::nanoseconds(elapsed_.load())); }
  std::chrono::milliseconds readerWait(time_point) override {
    std::unique_lock guard(lock_);
    parked_ = frozen_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !frozen_; });
    parked_ = false;
    return 1ms;
  }
  void advance(std::chrono::nanoseconds by) { elapsed_ += by.count(); }

  // Returns once the reader is parked, with nothing read since.
  void freeze() {
    std::unique_lock guard(lock_);
    frozen_ = true;
    changed_.wait(guard, [&] { return parked_; });
  }
  void thaw() {
    std::lock_guard guard(lock_);
    frozen_ = false;
    changed_.notify_all();
  }

 private:
  std::atomic<std::int64_t> elapsed_{0};
  std::mutex lock_;  // guards frozen_ and parked_
  std::condition_variable changed_;
  bool frozen_ = false;
  bool parked_ = false;
};

// A Connection on a manual clock whose peer is a bare channel the test drives.
class Scripted {
 public:
  Scripted() {
    auto pair = Channel::createPair();
    EXPECT_TRUE(pair.ok());
    peer = std::move(pair.value().second);
    client = std::make_unique<Connection>(std::move(pair.value().first), clock);
  }

  ~Scripted() {
    clock->thaw();
    client->cancel();
    for (auto& call : calls_)
      if (call.thread.joinable()) call.thread.join();
  }

  // Starts a call on a thread of its own, and takes its request at the peer; its ID.
  std::int64_t startCall(std::chrono::milliseconds timeout) {
    auto& call = calls_.emplace_back();
    call.thread = std::thread(
        [this, &call, timeout] { call.result = client->sendMessageWithReplySync({}, timeout); });
    auto request = peer->receive();
    EXPECT_TRUE(request.ok());
    if (request.ok()) call.id = dictionaryGetInt64(*request, kRequestIDKey).value_or(-1);
    return call.id;
  }
  // Waits for the call with request ID `id` to return; its outcome.
  foundation::Result<Dictionary> finishCall(std::int64_t id) {
    for (auto& call : calls_) {
      if (call.id != id) continue;
      call.thread.join();
      return *call.result;
    }
    return foundation::Error{"Test", 0, "No such call."};
  }

  // A still-working notice, with a progress count when one is given.
  void sendNotice(std::int64_t id, std::optional<std::int64_t> progress = std::nullopt) {
    Dictionary notice{{kRequestIDKey, id}, {kStillWorkingKey, true}};
    if (progress) notice.emplace(kProgressKey, *progress);
    EXPECT_TRUE(peer->send(notice).ok());
  }
  // Returns once the client's reader has handled everything the peer sent before: replies
  // are handled in order, so a call answered after them has seen them.
  void settle() {
    const std::int64_t id = startCall(1h);
    EXPECT_TRUE(peer->send({{kRequestIDKey, id}}).ok());
    EXPECT_TRUE(finishCall(id).ok());
  }

  // Expects `outcome` and any later call to fail with `code`, the client having closed the
  // stream: the peer sees its end.
  void expectClosed(const foundation::Result<Dictionary>& outcome, ErrorCode code) {
    for (const auto& failed : {outcome, client->sendMessageWithReplySync({}, 1h)}) {
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(isError(failed.error(), code)) << failed.error().localizedDescription;
    }
    auto end = peer->receive();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(isError(end.error(), ErrorCode::ConnectionInterrupted));
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Channel> peer;
  std::unique_ptr<Connection> client;

 private:
  struct Call {
    std::thread thread;
    std::int64_t id = -1;
    std::optional<foundation::Result<Dictionary>> result;
  };
  std::deque<Call> calls_;  // a deque: the threads hold on to their elements
};

TEST(Connection, NoticesKeepACallAliveAndSilenceEndsIt) {
  constexpr auto kTimeout = 10s;
  Scripted s;

  // Notices a little less than a timeout apart keep the call going for three timeouts.
  const std::int64_t working = s.startCall(kTimeout);
  for (int i = 0; i < 3; ++i) {
    s.clock->advance(kTimeout - 1s);
    s.sendNotice(working);
    s.settle();
  }
  s.sendNotice(working + 1000);  // no such call: ignored
  ASSERT_TRUE(s.peer->send({{kRequestIDKey, working}, {"done", true}}).ok());
  auto reply = s.finishCall(working);
  ASSERT_TRUE(reply.ok()) << reply.error().localizedDescription;
  EXPECT_EQ(dictionaryGetBool(*reply, "done"), true) << "a notice was taken for the reply";

  // Once the notices stop, a timeout of silence ends the call.
  const std::int64_t silent = s.startCall(kTimeout);
  s.clock->advance(kTimeout - 1s);
  s.sendNotice(silent);
  s.sendNotice(working);  // finished: ignored
  s.settle();
  s.clock->advance(kTimeout);
  auto timedOut = s.finishCall(silent);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(isError(timedOut.error(), ErrorCode::TimedOut))
      << timedOut.error().localizedDescription;

  // A notice for the call given up on changes nothing; the connection goes on.
  s.sendNotice(silent);
  s.settle();
  EXPECT_FALSE(s.client->invalidationError().has_value());
}

// Notices keep a call alive only while its work moves: a count that changes, or none (queued,
// or waiting behind other work). The same count for a timeout fails the call for lack of
// progress, though the peer still talks about it.
TEST(Connection, ACallWhoseWorkStandsStillFailsForLackOfProgress) {
  constexpr auto kTimeout = 10s;
  struct Case {
    const char* name;
    std::vector<std::optional<std::int64_t>> counts;  // one notice each, kTimeout - 1s apart
    bool standsStill;
  };
  const Case cases[] = {
      {"a count that grows", {1, 2, 5, 6}, false},
      {"no count while queued, then a count from zero", {{}, {}, 0, 1}, false},
      {"a count that stays", {4, 4, 4, 4}, true},
      {"no count while waiting, then the same count again", {3, {}, 3, 3, 3}, true},
      {"no count through a library step longer than the timeout", {2, {}, {}, {}, {}, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    const std::int64_t id = s.startCall(kTimeout);
    for (auto count : c.counts) {
      s.clock->advance(kTimeout - 1s);
      s.sendNotice(id, count);
      s.settle();
    }
    if (c.standsStill) {
      auto outcome = s.finishCall(id);
      ASSERT_FALSE(outcome.ok());
      EXPECT_TRUE(isError(outcome.error(), ErrorCode::NoProgress))
          << outcome.error().localizedDescription;
      continue;
    }
    ASSERT_TRUE(s.peer->send({{kRequestIDKey, id}, {"done", true}}).ok());
    auto reply = s.finishCall(id);
    ASSERT_TRUE(reply.ok()) << reply.error().localizedDescription;
    EXPECT_EQ(dictionaryGetBool(*reply, "done"), true);
  }
}

// A host stopped (Ctrl-Z, SIGSTOP) for longer than the timeout comes back to what the peer
// said meanwhile: that is handled before any call is held to the time that went by.
TEST(Connection, AReaderStoppedPastTheTimeoutHandlesWhatCameMeanwhileFirst) {
  constexpr auto kTimeout = 10s;
  Scripted s;
  const std::int64_t answered = s.startCall(kTimeout);
  const std::int64_t working = s.startCall(kTimeout);
  const std::int64_t silent = s.startCall(kTimeout);
  s.clock->freeze();
  // While the host is stopped the peer goes on: it answers one call, keeps working on
  // another and says nothing about the third.
  for (std::int64_t step = 1; step <= 4; ++step) {
    s.clock->advance(kTimeout - 1s);
    s.sendNotice(working, step);
  }
  ASSERT_TRUE(s.peer->send({{kRequestIDKey, answered}, {"done", true}}).ok());
  s.clock->thaw();

  auto reply = s.finishCall(answered);
  ASSERT_TRUE(reply.ok()) << reply.error().localizedDescription;
  EXPECT_EQ(dictionaryGetBool(*reply, "done"), true);
  auto timedOut = s.finishCall(silent);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(isError(timedOut.error(), ErrorCode::TimedOut))
      << timedOut.error().localizedDescription;
  s.settle();  // the working call was heard from after the stop: it goes on
  ASSERT_TRUE(s.peer->send({{kRequestIDKey, working}}).ok());
  EXPECT_TRUE(s.finishCall(working).ok());
}

// A peer that stops after part of a frame is held to the calls' timeouts like a silent one;
// the rest of the frame, if it comes in time or while the host itself was stopped, is read.
TEST(Connection, APeerSilentInsideAFrameFailsTheCallsOnceTheirTimeoutRunsOut) {
  constexpr auto kTimeout = 10s;
  enum class Rest { NeverComes, ComesInTime, ComesWhileTheHostIsStopped };
  const std::pair<const char*, Rest> cases[] = {
      {"the rest never comes", Rest::NeverComes},
      {"the rest comes just within the timeout", Rest::ComesInTime},
      {"the rest comes while the host is stopped past the timeout",
       Rest::ComesWhileTheHostIsStopped},
  };
  for (const auto& [name, rest] : cases) {
    SCOPED_TRACE(name);
    Scripted s;
    const std::int64_t id = s.startCall(kTimeout);
    auto encoded = encodeMessage({{kRequestIDKey, id}, {"done", true}}, kDefaultMaximumMessageSize);
    ASSERT_TRUE(encoded.ok());
    const auto length = static_cast<std::uint32_t>(encoded->bytes.size());
    std::vector<std::uint8_t> frame(8 + length);  // the header: length, no descriptors
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 8, encoded->bytes.data(), length);
    const std::size_t half = frame.size() / 2;
    ASSERT_EQ(::send(s.peer->socket(), frame.data(), half, MSG_NOSIGNAL), ssize_t(half));
    auto sendRest = [&] {
      ASSERT_EQ(::send(s.peer->socket(), frame.data() + half, frame.size() - half, MSG_NOSIGNAL),
                ssize_t(frame.size() - half));
    };

    switch (rest) {
      case Rest::NeverComes:
        s.clock->advance(kTimeout);
        break;
      case Rest::ComesInTime:
        s.clock->advance(kTimeout - 1s);
        sendRest();
        break;
      case Rest::ComesWhileTheHostIsStopped:
        s.clock->freeze();
        s.clock->advance(2 * kTimeout);
        sendRest();
        s.clock->thaw();
        break;
    }
    auto outcome = s.finishCall(id);
    if (rest != Rest::NeverComes) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().localizedDescription;
      EXPECT_EQ(dictionaryGetBool(*outcome, "done"), true);
      continue;
    }
    // The stream cannot be picked up inside a frame.
    s.expectClosed(outcome, ErrorCode::TimedOut);
  }
}

// With no descriptor left for its wake-up, a connection refuses every call at once instead of
// holding calls to a reader it cannot wake.
TEST(Connection, FailsEveryCallWhenItCannotSetUpItsReader) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks built in beside it make a pipe to tell whether an object's
  // memory can be read; with no descriptor to spare they take every object for a broken one.
  GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own, which this test takes";
#endif
  auto pair = Channel::createPair();
  ASSERT_TRUE(pair.ok());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto connection = std::make_unique<Connection>(std::move(pair.value().first));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  auto failure = connection->invalidationError();
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(isError(*failure, ErrorCode::ConnectionInvalid)) << failure->localizedDescription;
  auto call = connection->sendMessageWithReplySync({}, 1h);
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(isError(call.error(), ErrorCode::ConnectionInvalid));
  // Its end of the stream is closed: the peer sees it.
  auto end = pair.value().second->receive();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(isError(end.error(), ErrorCode::ConnectionInterrupted));
}

TEST(Connection, UnreadableBytesFailPendingAndLaterCallsAsMalformed) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"a frame over the size limit", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}},
      {"a body that does not decode", {3, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    const std::int64_t pending = s.startCall(1h);
    ASSERT_EQ(::send(s.peer->socket(), c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              ssize_t(c.bytes.size()));
    s.expectClosed(s.finishCall(pending), ErrorCode::MalformedMessage);
  }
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

// Reads notices from `client` until `done` says enough; false when anything else came.
bool readNotices(
    Channel& client,
    const std::function<bool(std::int64_t id, std::optional<std::int64_t> count)>& done) {
  for (;;) {
    auto message = client.receive();
    if (!message.ok() || dictionaryGetBool(*message, kStillWorkingKey) != true) return false;
    const auto count = dictionaryGetInt64(*message, kProgressKey);
    if (message->size() != (count ? 3u : 2u)) return false;
    if (done(*dictionaryGetInt64(*message, kRequestIDKey), count)) return true;
  }
}

TEST(Listener, SendsNoticesWithTheProgressOfEachRequestUntilItIsAnswered) {
  auto pair = Channel::createPair();
  ASSERT_TRUE(pair.ok());
  auto& [client, server] = pair.value();
  // The handler of request 1 makes one step at each stage, one of them on a thread it hands
  // work to, then goes through a stretch its steps do not measure (waiting behind other work,
  // or one long library step) and out of it; request 2 waits in the queue meanwhile.
  std::latch stage[5] = {std::latch(1), std::latch(1), std::latch(1), std::latch(1), std::latch(1)};
  std::optional<foundation::Result<void>> outcome;
  std::thread serving([&] {
    outcome =
        serveRequests(*server,
                      [&](const Dictionary& request) -> foundation::Result<Dictionary> {
                        if (*dictionaryGetInt64(request, kRequestIDKey) == 1) {
                          stage[0].wait();
                          foundation::reportProgress();
                          stage[1].wait();
                          std::thread([progress = foundation::Progress::current()] {
                            foundation::Progress::Scope scope(progress);
                            foundation::reportProgress();
                          }).join();
                          stage[2].wait();
                          {
                            foundation::Progress::Unmeasured unmeasured;
                            stage[3].wait();
                          }
                          stage[4].wait();
                        }
                        return Dictionary{{"served", *dictionaryGetInt64(request, kRequestIDKey)}};
                      },
                      {.workerCount = 1, .maximumQueued = 4, .stillWorkingInterval = 1ms});
  });
  ASSERT_TRUE(client->send({{kRequestIDKey, 1}}).ok());
  ASSERT_TRUE(client->send({{kRequestIDKey, 2}}).ok());

  // Each stage shows in request 1's notices, while request 2's carry no count.
  const std::optional<std::int64_t> expected[] = {0, 1, 2, std::nullopt, 2};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::map<std::int64_t, int> seen;
    bool queuedWithoutCount = true;
    EXPECT_TRUE(readNotices(*client, [&](std::int64_t id, std::optional<std::int64_t> count) {
      if (id == 2) queuedWithoutCount = queuedWithoutCount && !count;
      // A notice sent before the stage was reached may still be on its way.
      if (id == 1 && count == expected[i]) ++seen[1];
      if (id == 2) ++seen[2];
      return seen[1] >= 2 && seen[2] >= 2;
    })) << "a reply or a malformed notice came while request 1 was held";
    EXPECT_TRUE(queuedWithoutCount);
    stage[i].count_down();
  }

  // Both replies come, perhaps among notices sent just before them.
  std::set<std::int64_t> replied;
  while (replied.size() < 2) {
    auto message = client->receive();
    if (!message.ok()) {
      ADD_FAILURE() << message.error().localizedDescription;
      break;
    }
    if (dictionaryGetBool(*message, kStillWorkingKey)) continue;
    EXPECT_EQ(dictionaryGetInt64(*message, "served"), dictionaryGetInt64(*message, kRequestIDKey));
    replied.insert(*dictionaryGetInt64(*message, kRequestIDKey));
  }
  client->shutdown();
  serving.join();
  EXPECT_TRUE(outcome->ok());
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
