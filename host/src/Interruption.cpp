#include "host/Interruption.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <system_error>

#include "host/EffectService.h"
#include "host/HostErrors.h"

namespace host {

namespace {

// The eventfd the SIGPIPE handler counts on. A handler can reach nothing else; -1 while there
// is none.
std::atomic<int> brokenPipeEvent{-1};

void onBrokenPipe(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  if (const int fd = brokenPipeEvent.load(); fd >= 0) (void)!::write(fd, &one, sizeof one);
  errno = saved;
}

bool startedIgnoring(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals that interrupt the program, but for those it was started with ignored (under
// nohup, or as a background job of a script): they stay ignored, as the starter asked.
sigset_t interruptingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    if (!startedIgnoring(number)) sigaddset(&signals, number);
  return signals;
}

foundation::Error installError(const char* what, int code) {
  return makeHostError(HostError::LaunchFailed,
                       std::string("Could not ") + what +
                           " for the interrupting signals: " + std::strerror(code) + ".");
}

void setHandler(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(number, &action, nullptr);
}

}  // namespace

foundation::Result<std::unique_ptr<Interruption>> Interruption::install() {
  setHandler(SIGCHLD, SIG_DFL);
  // A write past the file size limit fails with EFBIG, told as the frame's failure, instead
  // of ending the host unannounced.
  setHandler(SIGXFSZ, SIG_IGN);
  const sigset_t signals = interruptingSignals();
  if (int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
    return installError("block the signals", error);
  xpc::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signalFd.valid()) return installError("make a signal descriptor", errno);
  xpc::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return installError("make an event descriptor", errno);
  xpc::UniqueFd brokenPipe;
  if (!startedIgnoring(SIGPIPE)) {
    brokenPipe.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!brokenPipe.valid()) return installError("make an event descriptor", errno);
    brokenPipeEvent = brokenPipe.get();
    setHandler(SIGPIPE, onBrokenPipe);
  }
  // The host's own signals reach it whatever mask it was started with (a mask is inherited
  // across exec): a blocked SIGPIPE would leave a closed output unexplained.
  sigset_t handled;
  sigemptyset(&handled);
  for (int number : {SIGPIPE, SIGCHLD, SIGXFSZ}) sigaddset(&handled, number);
  if (int error = ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr); error != 0)
    return installError("unblock the signals", error);
  auto interruption =
      std::make_unique<Interruption>(std::move(signalFd), std::move(wake), std::move(brokenPipe));
  interruption->waiter_ = std::thread([raw = interruption.get()] { raw->run(); });
  return interruption;
}

Interruption::Interruption(xpc::UniqueFd signals, xpc::UniqueFd wake, xpc::UniqueFd brokenPipe)
    : signals_(std::move(signals)), wake_(std::move(wake)), brokenPipe_(std::move(brokenPipe)) {}

Interruption::~Interruption() {
  if (waiter_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    waiter_.join();
  }
  if (brokenPipe_.valid()) {
    // A write failing from now on simply fails.
    setHandler(SIGPIPE, SIG_IGN);
    brokenPipeEvent = -1;
  }
}

int Interruption::finish(int status, int outputError) {
  if (waiter_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    waiter_.join();
  }
  // A write that failed on a pipe with no reader just now (the program's result) is told by
  // a SIGPIPE the waiting thread may not have seen.
  std::uint64_t brokenPipes = 0;
  if (!signal_ && brokenPipe_.valid() &&
      ::read(brokenPipe_.get(), &brokenPipes, sizeof brokenPipes) == ssize_t(sizeof brokenPipes))
    signal_ = SIGPIPE;
  if (const int number = signal_) {
    std::fflush(nullptr);
    endBy(number);
  }
  // What the program printed is its result: output that could not all be written (a full
  // disk, a closed pipe) is no success.
  if (outputError == 0) return status;
  std::cerr << "mattora-host: cannot write the standard output: " << std::strerror(outputError)
            << "\n";
  return status == 0 ? 1 : status;
}

void Interruption::endBy(int number) {
  // The removal runs on a thread of its own, so that a file system that hangs it (a hung
  // network mount) cannot keep the process from ending. The process, and so `this`, outlives
  // the thread either way: nothing here returns.
  auto removed = std::make_shared<std::promise<void>>();
  std::future<void> done = removed->get_future();
  try {
    std::thread([this, removed] {
      temporaries_.removeAllAtEnd();
      removed->set_value();
    }).detach();
    done.wait_for(kRemovalWait);
  } catch (const std::system_error&) {
    temporaries_.removeAllAtEnd();  // no thread to be had: removed here, however long it takes
  }
  setHandler(number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(number);
  ::_exit(128 + number);  // not reached: each of these signals ends the process by default
}

void Interruption::stopsService(const std::shared_ptr<EffectService>& service) {
  {
    std::lock_guard guard(lock_);
    // The waiting thread records the signal before it takes the list: either it finds this
    // service there, or the signal is seen here.
    services_.push_back(service);
    if (!signal_) return;
  }
  service->terminate();
}

void Interruption::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point windDownEnds;
  for (;;) {
    int timeout = -1;
    if (signal_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(windDownEnds - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd fds[3] = {
        {wake_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}, {brokenPipe_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, brokenPipe_.valid() ? 3 : 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) return;
    if (ready == 0) {
      // The work did not wind down in time: it is blocked somewhere a stop cannot reach.
      static constexpr char kMessage[] = "mattora-host: stopped\n";
      (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
      endBy(signal_);
    }
    int number = 0;
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == ssize_t(sizeof info))
        number = int(info.ssi_signo);
    } else {
      std::uint64_t count = 0;
      if (::read(brokenPipe_.get(), &count, sizeof count) == ssize_t(sizeof count))
        number = SIGPIPE;
    }
    int none = 0;
    if (!number || !signal_.compare_exchange_strong(none, number)) continue;
    windDownEnds = Clock::now() + kWindDown;
    stop_.request_stop();
    stopServices();
  }
}

void Interruption::stopServices() {
  std::vector<std::weak_ptr<EffectService>> services;
  {
    std::lock_guard guard(lock_);
    services = services_;
  }
  for (const auto& weak : services)
    if (auto service = weak.lock()) service->terminate();
}

}  // namespace host
