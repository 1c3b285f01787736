#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace host {

class EffectService;

// How the host program answers SIGINT, SIGTERM and SIGHUP. The first of them requests a stop
// through token(), which the render checks, and ends the services handed to stopsService, so
// that a call blocked on one returns at once; the program then winds down (a write in progress
// removes its temporary file) and exits with exitStatus(): 128 + the signal's number. Later
// signals change nothing, and a signal the program was started with ignored (nohup) stays
// ignored. Owns the one thread that waits for the signals; they are blocked in every thread, so
// no handler ever runs. One per program, made in main before any other thread; its methods may
// be called from any thread.
class Interruption {
 public:
  // Blocks the three signals in the calling thread, which every thread it starts from then on
  // inherits, and starts the waiting thread.
  static foundation::Result<std::unique_ptr<Interruption>> install();
  // Stops the waiting thread; the signals stay blocked, so one that comes later is never acted
  // upon.
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // Stopped by the first signal.
  std::stop_token token() const { return stop_.get_token(); }
  // The first signal's number; 0 while none has come.
  int signal() const { return signal_; }
  // `status` while no signal has come; 128 + the first signal's number after one.
  int exitStatus(int status) const;
  // Ends `service` at the first signal, at once when one has come already. Holds it weakly: a
  // service already destroyed is left alone.
  void stopsService(const std::shared_ptr<EffectService>& service);

  Interruption(xpc::UniqueFd signals, xpc::UniqueFd wake);

 private:
  void run();
  void stopServices();

  xpc::UniqueFd signals_;  // signalfd of the three signals
  xpc::UniqueFd wake_;     // eventfd that ends the waiting thread
  std::stop_source stop_;
  std::atomic<int> signal_{0};
  std::mutex lock_;  // guards services_; never held while a service is ended
  std::vector<std::weak_ptr<EffectService>> services_;
  std::thread waiter_;
};

}  // namespace host
