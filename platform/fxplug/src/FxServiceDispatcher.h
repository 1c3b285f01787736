#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace fxplug {

class FxTileableEffect;
class FxServiceAPIManager;

// Serves the host's requests for one connection: turns each message into a typed call on a
// plug-in instance and its result into a reply. Every failure becomes an error here and only
// here. Owns the instances it created. Thread-safe: requests for one or several instances may
// be served at once.
//
// An editor keeps one service for hours and keys frames of many sizes with it. About a second
// after the last request has finished, the dispatcher's own thread gives back what is kept for
// the next frames: each instance's spare memory (serviceDidBecomeIdle), the host's surfaces no
// request has used for a second, the kept texture memory and the heap's free memory. Once per
// idle spell; the next request ends it.
class FxServiceDispatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `listedClasses`: the plug-in classes the bundle lists; only these may be created. `now`:
  // the time idle spells are measured in; a test passes a clock it moves by hand.
  explicit FxServiceDispatcher(
      std::set<std::string, std::less<>> listedClasses,
      std::function<Clock::time_point()> now = [] { return Clock::now(); });
  ~FxServiceDispatcher();

  foundation::Result<xpc::Dictionary> dispatch(const xpc::Dictionary& request);

  // For a clock moved by hand: has the idle watcher look at the time again and returns once it
  // has acted on it, memory given back if an idle spell has now lasted long enough.
  void timeMoved();

 private:
  // The idle watcher's thread: waits for an idle spell and gives memory back.
  void watchForIdle();
  void giveBackIdleMemory();

  struct Instance;
  foundation::Result<std::shared_ptr<Instance>> instanceFor(const xpc::Dictionary& request);
  foundation::Result<xpc::Dictionary> createInstance(const xpc::Dictionary& request);
  foundation::Result<xpc::Dictionary> releaseInstance(const xpc::Dictionary& request);
  foundation::Result<xpc::Dictionary> serveInstanceRequest(const std::string& name,
                                                           const xpc::Dictionary& request);

  const std::set<std::string, std::less<>> listedClasses_;
  std::mutex lock_;  // guards instances_ and nextInstanceID_; never held while calling a plug-in
  std::map<std::int64_t, std::shared_ptr<Instance>> instances_;
  std::int64_t nextInstanceID_ = 1;

  const std::function<Clock::time_point()> now_;
  // Guards running_, lastFinished_, idleServed_, stopping_, timeMoves_ and timeSeen_; a leaf
  // lock, never held while giving memory back.
  std::mutex idleLock_;
  std::condition_variable idleChanged_;      // the watcher waits on it
  std::condition_variable watcherCaughtUp_;  // timeMoved() waits on it
  std::size_t running_ = 0;                  // requests in dispatch()
  Clock::time_point lastFinished_;
  bool idleServed_ = true;  // the current idle spell's memory is given back (none kept yet)
  bool stopping_ = false;
  std::uint64_t timeMoves_ = 0;  // timeMoved() calls so far
  std::uint64_t timeSeen_ = 0;   // of those, the ones the watcher has acted on
  std::thread idleWatcher_;      // started last, joined first
};

}  // namespace fxplug
