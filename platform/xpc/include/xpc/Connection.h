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
// While the peer still holds a request it may send a notice: the request's ID, kStillWorkingKey
// (true) and, once its work has started and while its steps measure it (it neither waits
// behind other work nor sits in one long library step), kProgressKey: a count of the steps that
// work has made, which grows while it moves. A notice is never a reply.
inline constexpr const char* kRequestIDKey = "id";
inline constexpr const char* kStillWorkingKey = "stillWorking";
inline constexpr const char* kProgressKey = "progress";
inline constexpr const char* kErrorKey = "error";
inline constexpr const char* kErrorDomainKey = "domain";
inline constexpr const char* kErrorCodeKey = "code";
inline constexpr const char* kErrorDescriptionKey = "description";

Dictionary errorDictionary(const foundation::Error& error);
// The error a reply carries, if any; a malformed error entry still counts as an error.
std::optional<foundation::Error> errorFromReply(const Dictionary& reply);

// The time a Connection measures its calls' silence and progress in. The steady clock unless a
// test substitutes a clock it moves by hand.
class CallClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CallClock() = default;
  virtual time_point now() = 0;
  // How long, in real time, the connection's reader may wait for the peer before it looks at
  // this clock again, the earliest call being due at `deadline` (time_point::max(): none is).
  // Called on the reader thread before each wait; never negative.
  virtual std::chrono::milliseconds readerWait(time_point deadline) = 0;
};

// The calling side of a channel: sends requests and matches replies to them by request ID,
// so that several threads can wait for their own replies at once. Owns the channel and one
// reader thread. When the peer goes away, every waiting call and every later call fails with
// ConnectionInterrupted; when it sends bytes that are not a well-formed frame and message,
// they fail with MalformedMessage (the stream is closed: nothing after such bytes can be
// trusted); `cancel` makes them fail with ConnectionInvalid. Thread-safe.
//
// Timeouts are the reader's to decide, and only once it has handled everything already
// readable: a host that was stopped (Ctrl-Z, SIGSTOP) for any length of time resumes, reads
// what the peer said meanwhile and goes on; only the peer's own silence, or its lack of
// progress, while this process runs fails a call. A peer that falls silent in the middle of
// a frame fails every call with TimedOut once a call's silence has lasted its timeout (the
// stream is closed: it cannot be resumed inside a frame). A connection whose reader cannot be
// set up fails every call with ConnectionInvalid.
class Connection {
 public:
  // `clock` measures call timeouts; the steady clock when null.
  explicit Connection(std::unique_ptr<Channel> channel, std::shared_ptr<CallClock> clock = {});
  ~Connection();  // cancels and joins the reader
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends `message` with a fresh request ID and waits for its reply while the peer keeps
  // talking about it and its work moves. Fails with TimedOut when the peer said nothing about
  // the call for `timeout` (a stopped or dead peer), and with NoProgress when its notices
  // carried the same progress count for `timeout` (a handler that hangs in a live peer). A call
  // whose notices carry no count (queued, waiting behind other work, or in one long library
  // step) is not failed for lack of progress. The reply's error entry, if any, comes back as the
  // error.
  foundation::Result<Dictionary> sendMessageWithReplySync(Dictionary message,
                                                          std::chrono::milliseconds timeout);

  // Closes the connection; calls in flight fail. Idempotent.
  void cancel();

  // Why the connection stopped working; none while it works.
  std::optional<foundation::Error> invalidationError() const;

 private:
  struct Pending {
    std::optional<foundation::Result<Dictionary>> reply;
    std::chrono::milliseconds timeout;
    CallClock::time_point lastHeard;       // when the call was sent or last had a notice
    CallClock::time_point progressed;      // when its progress count last moved (or had none)
    std::optional<std::int64_t> progress;  // the last count a notice carried
  };
  void readLoop();
  // Handles one message from the peer.
  void receive(Dictionary message);
  // Fails the calls whose silence or standstill has lasted their timeout at `now`.
  void expireCalls(CallClock::time_point now);
  // When the earliest call falls due; time_point::max() when none can.
  CallClock::time_point earliestDeadline();
  // How long the reader may wait for the rest of a begun frame; none once a call's silence has
  // lasted its timeout.
  std::optional<std::chrono::milliseconds> frameWait();
  void invalidate(foundation::Error error);
  void wakeReader();

  std::unique_ptr<Channel> channel_;
  std::shared_ptr<CallClock> clock_;
  UniqueFd wake_;            // an eventfd: a new call may be due before the reader's wait ends
  mutable std::mutex lock_;  // guards pending_, nextID_, failure_; taken alone
  std::condition_variable replied_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t nextID_ = 1;
  std::optional<foundation::Error> failure_;
  std::thread reader_;
};

}  // namespace xpc
