#include "xpc/Listener.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Progress.h"
#include "xpc/Connection.h"
#include "xpc/Errors.h"

namespace xpc {

namespace {

// Requests waiting for a worker. The reader pushes, workers pop; `close` lets the workers
// drain what is queued and then stop.
class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  void push(Dictionary request) {
    std::unique_lock guard(lock_);
    notFull_.wait(guard, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(request));
    notEmpty_.notify_one();
  }
  std::optional<Dictionary> pop() {
    std::unique_lock guard(lock_);
    notEmpty_.wait(guard, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    Dictionary request = std::move(queue_.front());
    queue_.pop_front();
    notFull_.notify_one();
    return request;
  }
  void close() {
    std::lock_guard guard(lock_);
    closed_ = true;
    notEmpty_.notify_all();
  }

 private:
  std::size_t capacity_;
  std::mutex lock_;  // guards queue_ and closed_
  std::condition_variable notEmpty_, notFull_;
  std::deque<Dictionary> queue_;
  bool closed_ = false;
};

// The requests the service holds, by ID (a count each: a careless caller may reuse an ID), each
// with the progress of its work once a worker has started it, and a thread that sends a
// still-working notice for each of them at every interval, with that progress's count.
class StillWorkingNotices {
 public:
  StillWorkingNotices(Channel& channel, std::chrono::milliseconds interval)
      : thread_([this, &channel, interval = std::max(interval, std::chrono::milliseconds(1))] {
          run(channel, interval);
        }) {}
  ~StillWorkingNotices() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  StillWorkingNotices(const StillWorkingNotices&) = delete;
  StillWorkingNotices& operator=(const StillWorkingNotices&) = delete;

  void hold(std::int64_t id) {
    std::lock_guard guard(lock_);
    ++held_[id].count;
  }
  // The request's work starts: the progress it reports from now on.
  std::shared_ptr<foundation::Progress> start(std::int64_t id) {
    auto progress = std::make_shared<foundation::Progress>();
    std::lock_guard guard(lock_);
    held_[id].progress = progress;
    return progress;
  }
  void release(std::int64_t id) {
    std::lock_guard guard(lock_);
    if (auto it = held_.find(id); it != held_.end() && --it->second.count == 0) held_.erase(it);
  }

 private:
  struct Held {
    std::size_t count = 0;
    std::shared_ptr<foundation::Progress> progress;  // none while queued
  };

  void run(Channel& channel, std::chrono::milliseconds interval) {
    std::unique_lock guard(lock_);
    while (!wake_.wait_for(guard, interval, [&] { return stopping_; })) {
      std::vector<Dictionary> notices;
      for (const auto& [id, held] : held_) {
        Dictionary notice{{kRequestIDKey, id}, {kStillWorkingKey, true}};
        // Queued, or in a stretch its steps do not measure: no count, which the caller does
        // not hold against it.
        if (held.progress && !held.progress->isUnmeasured())
          notice.emplace(kProgressKey, static_cast<std::int64_t>(held.progress->completedSteps()));
        notices.push_back(std::move(notice));
      }
      guard.unlock();
      // A peer that has gone is the reader's to notice.
      for (const auto& notice : notices) (void)channel.send(notice);
      guard.lock();
    }
  }

  std::mutex lock_;  // guards held_ and stopping_
  std::condition_variable wake_;
  std::map<std::int64_t, Held> held_;
  bool stopping_ = false;
  std::thread thread_;  // last: it runs on the members above
};

Dictionary replyFor(const Dictionary& request, const RequestHandler& handler) {
  std::int64_t id = *dictionaryGetInt64(request, kRequestIDKey);
  foundation::Result<Dictionary> result =
      makeError(ErrorCode::MalformedMessage, "The request could not be served.");
  try {
    result = handler(request);
  } catch (const std::exception& e) {
    result =
        foundation::Error{kXPCErrorDomain, static_cast<std::int64_t>(ErrorCode::MalformedMessage),
                          std::string("The service failed while serving the request: ") + e.what()};
  }
  Dictionary reply;
  if (result)
    reply = std::move(result.value());
  else
    reply = Dictionary{{kErrorKey, errorDictionary(result.error())}};
  reply.erase(kStillWorkingKey);  // a reply must never read as a notice
  reply.insert_or_assign(kRequestIDKey, Object(id));
  return reply;
}

}  // namespace

foundation::Result<void> serveRequests(Channel& channel, const RequestHandler& handler,
                                       ListenerOptions options) {
  RequestQueue queue(std::max<std::size_t>(options.maximumQueued, 1));
  StillWorkingNotices notices(channel, options.stillWorkingInterval);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::max<std::size_t>(options.workerCount, 1); ++i) {
    workers.emplace_back([&] {
      while (auto request = queue.pop()) {
        const std::int64_t id = *dictionaryGetInt64(*request, kRequestIDKey);
        Dictionary reply;
        {
          // Whatever the handler's work reports, on this thread or on those it hands work
          // to, moves this request's notices.
          foundation::Progress::Scope scope(notices.start(id));
          reply = replyFor(*request, handler);
        }
        auto sent = channel.send(reply);
        // A reply that cannot travel (too large, too deep) becomes an error reply, so the
        // caller is never left waiting. Any other failure means the peer has gone, which the
        // reader sees too.
        if (!sent && !isError(sent.error(), ErrorCode::ConnectionInterrupted)) {
          (void)channel.send(
              Dictionary{{kRequestIDKey, id}, {kErrorKey, errorDictionary(sent.error())}});
        }
        notices.release(id);
      }
    });
  }

  foundation::Result<void> outcome;
  for (;;) {
    auto message = channel.receive();
    if (!message) {
      if (!isError(message.error(), ErrorCode::ConnectionInterrupted)) outcome = message.error();
      break;
    }
    auto id = dictionaryGetInt64(*message, kRequestIDKey);
    if (!id) {
      outcome = makeError(ErrorCode::MalformedMessage, "A request has no request ID.");
      break;
    }
    notices.hold(*id);
    queue.push(std::move(*message));
  }
  channel.shutdown();
  queue.close();
  for (auto& worker : workers) worker.join();
  return outcome;
}

}  // namespace xpc
