#include "xpc/Connection.h"

#include <algorithm>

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
  void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 time_point deadline) override {
    wake.wait_until(lock, deadline);
  }
};

// Far beyond any real wait, and far enough from the clock's limits to add to a time.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);

}  // namespace

Connection::Connection(std::unique_ptr<Channel> channel, std::shared_ptr<CallClock> clock)
    : channel_(std::move(channel)),
      clock_(clock ? std::move(clock) : std::make_shared<SteadyCallClock>()) {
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

void Connection::readLoop() {
  for (;;) {
    auto message = channel_->receive();
    if (!message) {
      auto error = message.error();
      if (!isError(error, ErrorCode::ConnectionInterrupted))
        error = makeError(ErrorCode::MalformedMessage,
                          "The peer sent an unreadable message: " + error.localizedDescription);
      invalidate(std::move(error));
      channel_->shutdown();
      return;
    }
    auto id = dictionaryGetInt64(*message, kRequestIDKey);
    if (!id) continue;  // not a reply to anything
    const bool notice = dictionaryGetBool(*message, kStillWorkingKey) == true;
    const auto heard = notice ? clock_->now() : CallClock::time_point();
    std::lock_guard guard(lock_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) continue;  // its caller gave up waiting, or it was never sent
    if (notice) {
      // No wake-up: the caller looks at lastHeard when its current wait ends.
      it->second->lastHeard = heard;
      continue;
    }
    if (auto error = errorFromReply(*message))
      it->second->reply = std::move(*error);
    else
      it->second->reply = std::move(*message);
    pending_.erase(it);
    replied_.notify_all();
  }
}

foundation::Result<Dictionary> Connection::sendMessageWithReplySync(
    Dictionary message, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  std::int64_t id;
  {
    std::lock_guard guard(lock_);
    if (failure_) return *failure_;
    id = nextID_++;
    pending->lastHeard = clock_->now();
    pending_.emplace(id, pending);
  }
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
  timeout = std::clamp(timeout, std::chrono::milliseconds(0), kLongestTimeout);
  std::unique_lock guard(lock_);
  while (!pending->reply) {
    const auto deadline = pending->lastHeard + timeout;
    if (clock_->now() >= deadline) {
      pending_.erase(id);
      return makeError(ErrorCode::TimedOut,
                       "The peer said nothing about the request within the time allowed.");
    }
    clock_->waitUntil(replied_, guard, deadline);
  }
  return std::move(*pending->reply);
}

}  // namespace xpc
