#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "foundation/Result.h"
#include "host/TemporaryFiles.h"
#include "xpc/Object.h"

namespace host {

class EffectService;

// How the host program answers the signals that end it: SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// and SIGPIPE when a standard stream's reader has gone. The first of them requests a stop
// through token(), which the work checks, and ends the services handed to stopsService, so
// that a call blocked on one returns at once; the program then winds down (a write in progress
// removes its temporary file) and ends through finish(), which ends the process by that signal
// with its default action, as a shell loop or make expects of a program that was interrupted.
// A program still busy a moment after the signal (blocked opening a FIFO, decoding a huge
// frame) is ended the same way from the waiting thread. Either end removes the files in
// temporaries() first, those still being created included, waiting at most kRemovalWait for a
// file system that does not answer. Later signals change nothing, and a signal the program was
// started with ignored (nohup) stays ignored. Owns the one thread that waits for the signals; they
// are blocked in every thread, so no work is ever cut short by a handler, but for SIGPIPE, which
// goes to the thread whose write failed: its handler only tells the waiting thread. One per
// program, made in main before any other thread; its methods may be called from any thread.
class Interruption {
 public:
  // How long the work has to wind down after a signal before the process is ended anyway.
  static constexpr std::chrono::milliseconds kWindDown{1000};
  // How long the process's end waits for the temporaries to be removed before it ends anyway.
  static constexpr std::chrono::milliseconds kRemovalWait{1000};

  // Blocks the signals in the calling thread, which every thread it starts from then on
  // inherits, gives SIGCHLD its default handling (an inherited "ignore" would let the system
  // reap the service behind the host's back), ignores SIGXFSZ (a write past the file size
  // limit fails with EFBIG instead), unblocks SIGPIPE, SIGCHLD and SIGXFSZ whatever mask the
  // program was started with, and starts the waiting thread.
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
  // The temporary files being written, removed when a signal ends the program.
  TemporaryFiles& temporaries() { return temporaries_; }
  // Ends the service at the first signal, at once when one has come already. Holds it weakly:
  // a service already destroyed is left alone.
  void stopsService(const std::shared_ptr<EffectService>& service);
  // The program's end, once it has printed its result; `outputError` is the errno of a write
  // of that result to the standard output that failed, 0 when all was written. Stops the
  // waiting thread. After a signal (a SIGPIPE from that write included), removes what
  // temporaries() holds, flushes the standard streams and ends the process by the signal; does
  // not return then. Otherwise `status`, or 1 for a success whose output was not all written,
  // which it says.
  int finish(int status, int outputError = 0);

  Interruption(xpc::UniqueFd signals, xpc::UniqueFd wake, xpc::UniqueFd brokenPipe);

 private:
  void run();
  void stopServices();
  // Removes the temporaries, waiting at most kRemovalWait, and ends the process by `number`,
  // with its default action.
  [[noreturn]] void endBy(int number);

  xpc::UniqueFd signals_;     // signalfd of the blocked signals
  xpc::UniqueFd wake_;        // eventfd that ends the waiting thread
  xpc::UniqueFd brokenPipe_;  // eventfd the SIGPIPE handler counts on; -1 when it is ignored
  std::stop_source stop_;
  std::atomic<int> signal_{0};
  TemporaryFiles temporaries_;
  std::mutex lock_;  // guards services_; never held while a service is ended
  std::vector<std::weak_ptr<EffectService>> services_;
  std::thread waiter_;
};

}  // namespace host
