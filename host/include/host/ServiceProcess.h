#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/Result.h"

namespace host {

// A service executable running as a child of the host, in a process group of its own led by
// it. Owns the process and its group: destruction kills the group unless the process has
// ended and been reaped, and reaps it. Once the process has ended, whatever it started that is
// still in its group is killed with it. Thread-safe.
class ServiceProcess {
 public:
  // Descriptors (borrowed; only read at launch) that become the service's standard output and
  // standard error; -1 keeps the host's own.
  struct Streams {
    int standardOutput = -1;
    int standardError = -1;
  };

  // Starts `executable` (no shell) with `connectionSocket` as descriptor 3, named in
  // MATTORA_XPC_CONNECTION_FD, /dev/null as its standard input and no other descriptor of the
  // host's. The service is killed when the thread that launched it ends, so launch from a
  // thread that lives as long as the host: a host killed outright leaves no service behind.
  // LaunchFailed with the system's reason when the executable could not be run.
  static foundation::Result<std::unique_ptr<ServiceProcess>> launch(const std::string& executable,
                                                                    int connectionSocket,
                                                                    Streams streams);

  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t processIdentifier() const { return pid_; }
  // How the process ended ("exited with status 3", "was killed by signal 9 (Killed)"), waiting
  // up to `patience` for it; none while it runs.
  std::optional<std::string> reap(std::chrono::milliseconds patience);
  // Kills the process group now, unless the process has already been reaped.
  void kill();

 private:
  explicit ServiceProcess(pid_t pid) : pid_(pid) {}
  // How the process ended, without waiting, with lock_ held.
  std::optional<std::string> reapNow();

  const pid_t pid_;
  // Guards exitDescription_, reaping the child and signalling its group (whose number is the
  // child's and stays reserved until the child is reaped); taken alone.
  std::mutex lock_;
  std::optional<std::string> exitDescription_;
};

}  // namespace host
