#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // `listedClasses`: the plug-in classes the bundle lists; only these may be created.
  explicit FxServiceDispatcher(std::set<std::string, std::less<>> listedClasses);
  ~FxServiceDispatcher();

  foundation::Result<xpc::Dictionary> dispatch(const xpc::Dictionary& request);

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

  // Guards running_, lastFinished_, idleServed_ and stopping_; a leaf lock, never held while
  // giving memory back.
  std::mutex idleLock_;
  std::condition_variable idleChanged_;
  std::size_t running_ = 0;  // requests in dispatch()
  std::chrono::steady_clock::time_point lastFinished_;
  bool idleServed_ = true;  // the current idle spell's memory is given back (none kept yet)
  bool stopping_ = false;
  std::thread idleWatcher_;  // started last, joined first
};

}  // namespace fxplug
