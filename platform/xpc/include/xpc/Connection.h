#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/Error.h"
#include "foundation/Result.h"
#include "xpc/Channel.h"
#include "xpc/Object.h"

namespace xpc {

// Keys of the request/reply envelope. A request carries its ID under kRequestIDKey; the reply
// carries the same ID, and on failure an error dictionary under kErrorKey with the keys below.
inline constexpr const char* kRequestIDKey = "id";
inline constexpr const char* kErrorKey = "error";
inline constexpr const char* kErrorDomainKey = "domain";
inline constexpr const char* kErrorCodeKey = "code";
inline constexpr const char* kErrorDescriptionKey = "description";

Dictionary errorDictionary(const foundation::Error& error);
// The error a reply carries, if any; a malformed error entry still counts as an error.
std::optional<foundation::Error> errorFromReply(const Dictionary& reply);

// The calling side of a channel: sends requests and matches replies to them by request ID,
// so that several threads can wait for their own replies at once. Owns the channel and one
// reader thread. When the peer goes away or sends a malformed frame, every waiting call and
// every later call fails with ConnectionInterrupted; `cancel` makes them fail with
// ConnectionInvalid. Thread-safe.
class Connection {
 public:
  explicit Connection(std::unique_ptr<Channel> channel);
  ~Connection();  // cancels and joins the reader
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `message` with a fresh request ID and waits up to `timeout` for its reply. The
  // reply's error entry, if any, comes back as the error; TimedOut when no reply came.
  foundation::Result<Dictionary> sendMessageWithReplySync(Dictionary message,
                                                          std::chrono::milliseconds timeout);

  // Closes the connection; calls in flight fail. Idempotent.
  void cancel();

  // Why the connection stopped working; none while it works.
  std::optional<foundation::Error> invalidationError() const;

 private:
  struct Pending {
    std::optional<foundation::Result<Dictionary>> reply;
  };
  void readLoop();
  void invalidate(foundation::Error error);

  std::unique_ptr<Channel> channel_;
  mutable std::mutex lock_;  // guards pending_, nextID_, failure_; taken alone
  std::condition_variable replied_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t nextID_ = 1;
  std::optional<foundation::Error> failure_;
  std::thread reader_;
};

}  // namespace xpc
