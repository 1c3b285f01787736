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
// While the peer still holds a request it may send a notice: the request's ID and
// kStillWorkingKey (true), nothing else. A notice is never a reply.
inline constexpr const char* kRequestIDKey = "id";
inline constexpr const char* kStillWorkingKey = "stillWorking";
inline constexpr const char* kErrorKey = "error";
inline constexpr const char* kErrorDomainKey = "domain";
inline constexpr const char* kErrorCodeKey = "code";
inline constexpr const char* kErrorDescriptionKey = "description";

Dictionary errorDictionary(const foundation::Error& error);
// The error a reply carries, if any; a malformed error entry still counts as an error.
std::optional<foundation::Error> errorFromReply(const Dictionary& reply);

// The time a Connection measures its calls' silence in. The steady clock unless a test
// substitutes a clock it moves by hand.
class CallClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CallClock() = default;
  virtual time_point now() = 0;
  // Blocks on `wake` as condition_variable::wait_until does, until notified or until `deadline`
  // on this clock; may return early (the caller checks again).
  virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         time_point deadline) = 0;
};

// The calling side of a channel: sends requests and matches replies to them by request ID,
// so that several threads can wait for their own replies at once. Owns the channel and one
// reader thread. When the peer goes away, every waiting call and every later call fails with
// ConnectionInterrupted; when it sends bytes that are not a well-formed frame and message,
// they fail with MalformedMessage (the stream is closed: nothing after such bytes can be
// trusted); `cancel` makes them fail with ConnectionInvalid. Thread-safe.
class Connection {
 public:
  // `clock` measures call timeouts; the steady clock when null.
  explicit Connection(std::unique_ptr<Channel> channel, std::shared_ptr<CallClock> clock = {});
  ~Connection();  // cancels and joins the reader
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `message` with a fresh request ID and waits for its reply while the peer keeps
  // talking about it: `timeout` counts silence, and each still-working notice for this call
  // starts it afresh (a peer working on a long request keeps the call alive; a hung or
  // stopped one sends nothing and the call fails). The reply's error entry, if any, comes back
  // as the error; TimedOut when the peer said nothing about the call for `timeout`.
  foundation::Result<Dictionary> sendMessageWithReplySync(Dictionary message,
                                                          std::chrono::milliseconds timeout);

  // Closes the connection; calls in flight fail. Idempotent.
  void cancel();

  // Why the connection stopped working; none while it works.
  std::optional<foundation::Error> invalidationError() const;

 private:
  struct Pending {
    std::optional<foundation::Result<Dictionary>> reply;
    CallClock::time_point lastHeard;  // when the call was sent or last had a notice
  };
  void readLoop();
  void invalidate(foundation::Error error);

  std::unique_ptr<Channel> channel_;
  std::shared_ptr<CallClock> clock_;
  mutable std::mutex lock_;  // guards pending_, nextID_, failure_; taken alone
  std::condition_variable replied_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t nextID_ = 1;
  std::optional<foundation::Error> failure_;
  std::thread reader_;
};

}  // namespace xpc
