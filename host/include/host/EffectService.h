#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Result.h"
#include "host/ServiceProcess.h"
#include "xpc/Object.h"

namespace xpc {
class Connection;
}

namespace host {

class EffectInstance;

// A running service process, started from its bundle, and the one connection to it. Owns the
// process (a ServiceProcess) and the connection: destruction closes the connection, gives the
// service a moment to return and then kills and reaps it. Thread-safe: any thread may create
// instances, send requests or end the service.
//
// If the service dies, every call in flight and every later call fails with
// HostError::ServiceDied, saying how the process ended, or that the service sent a message that
// could not be read (the service is then ended). A call fails with HostError::TimedOut when the
// service stays silent on it for the call timeout while the host runs ("did not answer ...
// within"; a stopped or stuck service), or when it keeps saying it holds the call but the call's
// work makes no progress for the call timeout ("made no progress on"; a hung handler). A call
// whose work moves never fails on its length, and a host that was itself stopped, for however
// long, resumes and goes on. Once a call has timed out the service may be stopped or stuck:
// from then on releasing an instance waits only a moment, and destruction ends the process
// without waiting for it to return.
class EffectService : public std::enable_shared_from_this<EffectService> {
 public:
  struct Options {
    // How long a call waits while the service says nothing about it, or while its work makes
    // no progress.
    std::chrono::milliseconds callTimeout{30000};
    // How long destruction waits for the service to return before it kills it.
    std::chrono::milliseconds exitTimeout{5000};
    // Descriptors (borrowed; only read at launch) that become the service's standard output,
    // where it prints its diagnostics, and standard error, where its log messages go; -1
    // keeps the host's own.
    int standardOutput = -1;
    int standardError = -1;
  };

  // Starts `<bundlePath>/Contents/MacOS/<CFBundleExecutable>` (no shell) in a process group of
  // its own, with its end of a socketpair as descriptor 3, named in MATTORA_XPC_CONNECTION_FD,
  // /dev/null as its standard input and its standard output and error as `options` says. The
  // service is killed when the thread that launched it ends, so launch from a thread that lives
  // as long as the host (the main thread): a host killed outright leaves no service behind.
  static foundation::Result<std::shared_ptr<EffectService>> launch(const std::string& bundlePath,
                                                                   Options options);
  static foundation::Result<std::shared_ptr<EffectService>> launch(const std::string& bundlePath) {
    return launch(bundlePath, Options());
  }

  // Where the service bundle lies for a host program: "Mattora-XPC-Service.xpc" in the folder
  // of the running executable.
  static std::string defaultBundlePath();

  ~EffectService();
  EffectService(const EffectService&) = delete;
  EffectService& operator=(const EffectService&) = delete;

  const std::string& bundlePath() const { return bundlePath_; }
  pid_t processIdentifier() const { return pid_; }
  // The plug-in classes the bundle's plug-in list names, in list order.
  const std::vector<std::string>& plugInClassNames() const { return classNames_; }
  // Every text the bundle's Localizable tables give for the same key as `text`, in any of its
  // localizations, the key itself included; empty when no table has it. How a displayed name
  // reads in the effect's other languages.
  std::vector<std::string> translationsOf(std::string_view text) const;

  // Creates a plug-in instance of `className` (the bundle's first listed class when empty).
  foundation::Result<std::unique_ptr<EffectInstance>> createInstance(std::string className = {});

  // Sends one request and waits for its reply; failures come back as host errors that name
  // the request. The building block of EffectInstance's calls.
  foundation::Result<xpc::Dictionary> sendRequest(xpc::Dictionary request);
  // Releases a plug-in instance, best effort (a service that has gone has released it).
  void releaseInstance(std::int64_t instanceID);
  // Whether a call has timed out.
  bool hasTimedOut() const { return timedOut_; }
  // Ends the service now: kills its process group and closes the connection, so that every
  // call in flight and every later call fails at once. Idempotent.
  void terminate();

 private:
  EffectService(std::string bundlePath, std::vector<std::string> classNames, std::string infoError,
                std::vector<std::vector<std::string>> translations,
                std::unique_ptr<ServiceProcess> process,
                std::unique_ptr<xpc::Connection> connection, Options options);
  foundation::Result<xpc::Dictionary> sendRequest(xpc::Dictionary request,
                                                  std::chrono::milliseconds timeout);

  const std::string bundlePath_;
  const std::vector<std::string> classNames_;
  const std::string infoError_;  // why the bundle's Info.plist could not be read; empty: read
  // Each key of the bundle's Localizable tables with its text in every localization.
  const std::vector<std::vector<std::string>> translations_;
  const pid_t pid_;
  const Options options_;
  const std::unique_ptr<ServiceProcess> process_;  // outlives the connection
  std::unique_ptr<xpc::Connection> connection_;
  std::atomic<bool> timedOut_{false};
  std::atomic<bool> terminated_{false};
};

}  // namespace host
