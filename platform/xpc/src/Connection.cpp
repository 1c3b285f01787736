#include "xpc/Connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "xpc/Errors.h"

namespace xpc {

Dictionary errorDictionary(const foundation::Error& error) {
  return Dictionary{{kErrorDomainKey, error.domain},
                    {kErrorCodeKey, error.code},
                    {kErrorDescriptionKey, error.localizedDescription}};
}

std::optional<foundation::Error> errorFromReply(const Dictionary& reply) {
  auto it = reply.find(kErrorKey);
  if (it == reply.end()) return std::nullopt;
  foundation::Error error{kXPCErrorDomain, static_cast<std::int64_t>(ErrorCode::MalformedMessage),
                          "The peer sent a malformed error."};
  if (auto* entry = it->second.get<Dictionary>()) {
    auto* domain = dictionaryGet<std::string>(*entry, kErrorDomainKey);
    auto code = dictionaryGetInt64(*entry, kErrorCodeKey);
    auto* description = dictionaryGet<std::string>(*entry, kErrorDescriptionKey);
    if (domain && code && description) error = {*domain, *code, *description};
  }
  return error;
}

namespace {

class SteadyCallClock final : public CallClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::milliseconds readerWait(time_point deadline) override {
    // Rounded up: a wait that ends just before the deadline would only wait again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
    return std::clamp(left, std::chrono::milliseconds(0), kLongestWait);
  }

 private:
  // The longest single wait; the reader looks at the clock again after it.
  static constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(1);
};

// Far beyond any real wait, and far enough from the clock's limits to add to a time.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);

// The longest the reader waits for the rest of a frame before it looks at its calls again,
// so that a call made meanwhile is held to its own timeout.
constexpr std::chrono::milliseconds kLongestFrameWait = std::chrono::seconds(1);

}  // namespace

Connection::Connection(std::unique_ptr<Channel> channel, std::shared_ptr<CallClock> clock)
    : channel_(std::move(channel)),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyCallClock>()),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) {
    // Without it the reader could not be woken to hold a new call to its timeout.
    const int cause = errno;
    invalidate(makeError(ErrorCode::ConnectionInvalid,
                         std::string("The connection could not be set up: eventfd failed: ") +
                             std::strerror(cause)));
    channel_->shutdown();
    return;
  }
  reader_ = std::thread([this] { readLoop(); });
}

Connection::~Connection() {
  cancel();
  if (reader_.joinable()) reader_.join();
}

void Connection::cancel() {
  invalidate(makeError(ErrorCode::ConnectionInvalid, "The connection was cancelled."));
  channel_->shutdown();
}

std::optional<foundation::Error> Connection::invalidationError() const {
  std::lock_guard guard(lock_);
  return failure_;
}

void Connection::invalidate(foundation::Error error) {
  std::lock_guard guard(lock_);
  if (failure_) return;
  failure_ = error;
  for (auto& [id, pending] : pending_) pending->reply = error;
  pending_.clear();
  replied_.notify_all();
}

void Connection::wakeReader() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::optional<std::chrono::milliseconds> Connection::frameWait() {
  const auto now = clock_->now();
  auto earliest = CallClock::time_point::max();
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, pending] : pending_)
      earliest = std::min(earliest, pending->lastHeard + pending->timeout);
  }
  if (now >= earliest) return std::nullopt;
  return std::min(clock_->readerWait(earliest), kLongestFrameWait);
}

CallClock::time_point Connection::earliestDeadline() {
  std::lock_guard guard(lock_);
  auto earliest = CallClock::time_point::max();
  // A call's standstill never begins before its silence: its progress deadline comes first.
  for (const auto& [id, pending] : pending_)
    earliest = std::min(earliest, pending->progressed + pending->timeout);
  return earliest;
}

void Connection::readLoop() {
  const int socket = channel_->socket();
  for (;;) {
    pollfd entries[2] = {{socket, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const auto wait = clock_->readerWait(earliestDeadline());
    int ready;
    while ((ready = ::poll(entries, 2, static_cast<int>(std::max(wait.count(), std::int64_t{0})))) <
               0 &&
           errno == EINTR) {
    }
    if (ready < 0 || entries[0].revents != 0) {
      // A peer silent in the middle of a frame is held to the calls' timeouts like any other;
      // the rest of the stream cannot be trusted after a frame given up on.
      auto message = channel_->receive([this] { return frameWait(); });
      if (!message) {
        auto error = message.error();
        if (isError(error, ErrorCode::TimedOut))
          error = makeError(ErrorCode::TimedOut,
                            "The peer stopped in the middle of a message and said nothing more "
                            "within the time allowed.");
        else if (!isError(error, ErrorCode::ConnectionInterrupted))
          error = makeError(ErrorCode::MalformedMessage,
                            "The peer sent an unreadable message: " + error.localizedDescription);
        invalidate(std::move(error));
        channel_->shutdown();
        return;
      }
      receive(std::move(*message));
      continue;
    }
    if (entries[1].revents != 0) {
      std::uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
    // The time is taken before the socket is looked at once more: whatever the peer sent up to
    // then, however long this process was stopped in between, is handled before any call is
    // held to it.
    const auto now = clock_->now();
    if (channel_->waitReadable(std::chrono::milliseconds(0))) continue;
    expireCalls(now);
  }
}

void Connection::receive(Dictionary message) {
  auto id = dictionaryGetInt64(message, kRequestIDKey);
  if (!id) return;  // not a reply to anything
  const bool notice = dictionaryGetBool(message, kStillWorkingKey) == true;
  const auto heard = notice ? clock_->now() : CallClock::time_point();
  std::lock_guard guard(lock_);
  auto it = pending_.find(*id);
  if (it == pending_.end()) return;  // its caller gave up waiting, or it was never sent
  Pending& pending = *it->second;
  if (notice) {
    pending.lastHeard = heard;
    const auto progress = dictionaryGetInt64(message, kProgressKey);
    // No count: the work waits its turn, which is no standstill of its own.
    if (!progress || progress != pending.progress) pending.progressed = heard;
    pending.progress = progress;
    return;
  }
  if (auto error = errorFromReply(message))
    pending.reply = std::move(*error);
  else
    pending.reply = std::move(message);
  pending_.erase(it);
  replied_.notify_all();
}

void Connection::expireCalls(CallClock::time_point now) {
  std::lock_guard guard(lock_);
  bool expired = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    Pending& pending = *it->second;
    if (now >= pending.lastHeard + pending.timeout)
      pending.reply = makeError(ErrorCode::TimedOut,
                                "The peer said nothing about the request within the time allowed.");
    else if (now >= pending.progressed + pending.timeout)
      pending.reply =
          makeError(ErrorCode::NoProgress,
                    "The peer made no progress on the request within the time allowed.");
    if (!pending.reply) {
      ++it;
      continue;
    }
    it = pending_.erase(it);
    expired = true;
  }
  if (expired) replied_.notify_all();
}

foundation::Result<Dictionary> Connection::sendMessageWithReplySync(
    Dictionary message, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  pending->timeout = std::clamp(timeout, std::chrono::milliseconds(0), kLongestTimeout);
  std::int64_t id;
  {
    std::lock_guard guard(lock_);
    if (failure_) return *failure_;
    id = nextID_++;
    pending->lastHeard = pending->progressed = clock_->now();
    pending_.emplace(id, pending);
  }
  wakeReader();  // the call may fall due before the reader's current wait ends
  message.insert_or_assign(kRequestIDKey, Object(id));
  if (auto sent = channel_->send(message); !sent) {
    // A message that breaks a limit was never written; any other failure may have left half
    // a frame behind, after which the stream is useless.
    if (isError(sent.error(), ErrorCode::ConnectionInterrupted)) {
      invalidate(sent.error());
      channel_->shutdown();
    }
    std::lock_guard guard(lock_);
    pending_.erase(id);
    return failure_ ? *failure_ : sent.error();
  }
  std::unique_lock guard(lock_);
  replied_.wait(guard, [&] { return pending->reply.has_value(); });
  return std::move(*pending->reply);
}

}  // namespace xpc
