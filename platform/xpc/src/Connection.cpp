#include "xpc/Connection.h"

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

Connection::Connection(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {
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
        error = makeError(ErrorCode::ConnectionInterrupted,
                          "The peer sent an unreadable message: " + error.localizedDescription);
      invalidate(std::move(error));
      channel_->shutdown();
      return;
    }
    auto id = dictionaryGetInt64(*message, kRequestIDKey);
    if (!id) continue;  // not a reply to anything
    std::lock_guard guard(lock_);
    auto it = pending_.find(*id);
    if (it == pending_.end()) continue;  // its caller gave up waiting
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
  std::unique_lock guard(lock_);
  if (!replied_.wait_for(guard, timeout, [&] { return pending->reply.has_value(); })) {
    pending_.erase(id);
    return makeError(ErrorCode::TimedOut, "No reply came within the time allowed.");
  }
  return std::move(*pending->reply);
}

}  // namespace xpc
