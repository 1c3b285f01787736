#include "host/Interruption.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/EffectService.h"
#include "host/HostErrors.h"

namespace host {

namespace {

// SIGINT, SIGTERM and SIGHUP, but for those the program was started with ignored (under nohup,
// or as a background job of a script): they stay ignored, as the starter asked.
sigset_t interruptingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&signals, number);
  }
  return signals;
}

foundation::Error installError(const char* what, int code) {
  return makeHostError(HostError::LaunchFailed,
                       std::string("Could not ") + what +
                           " for the interrupting signals: " + std::strerror(code) + ".");
}

}  // namespace

foundation::Result<std::unique_ptr<Interruption>> Interruption::install() {
  const sigset_t signals = interruptingSignals();
  if (int error = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr); error != 0)
    return installError("block the signals", error);
  xpc::UniqueFd signalFd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signalFd.valid()) return installError("make a signal descriptor", errno);
  xpc::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return installError("make an event descriptor", errno);
  auto interruption = std::make_unique<Interruption>(std::move(signalFd), std::move(wake));
  interruption->waiter_ = std::thread([raw = interruption.get()] { raw->run(); });
  return interruption;
}

Interruption::Interruption(xpc::UniqueFd signals, xpc::UniqueFd wake)
    : signals_(std::move(signals)), wake_(std::move(wake)) {}

Interruption::~Interruption() {
  if (waiter_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    waiter_.join();
  }
}

int Interruption::exitStatus(int status) const {
  const int number = signal_;
  return number ? 128 + number : status;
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
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) != ssize_t(sizeof info)) continue;
    int none = 0;
    if (!signal_.compare_exchange_strong(none, int(info.ssi_signo))) continue;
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
