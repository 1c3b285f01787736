#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "Outcome.h"
#include "foundation/Error.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/Interruption.h"
#include "host/ServiceLog.h"

namespace host::cli {

// Each command's work, given its checked command line; each returns the program's exit status
// (0 success, 1 the service or the effect failed, 2 bad usage) and prints what it reports. The
// service each starts is ended by `interruption`'s signals, which also stop a render or a wait.
int run(const CommandLine& line, const ParamsCommand& params, Interruption& interruption);
int run(const CommandLine& line, const StateCommand& state, Interruption& interruption);
int run(const CommandLine& line, const PropertiesCommand& properties, Interruption& interruption);
int run(const CommandLine& line, const ViewCommand& view, Interruption& interruption);
int run(const CommandLine& line, const PressCommand& press, Interruption& interruption);
int run(const CommandLine& line, const RenderCommand& options, Interruption& interruption);

// Prints "mattora-host: MESSAGE" and the usage to standard error; status 2.
int usageError(const std::string& message);
// Prints "mattora-host: " and the refusal's message (and the usage when it shows it) to
// standard error; its status.
int refused(const Refusal& refusal);
// Prints the error, after `context`, to standard error; status 1.
int failure(const foundation::Error& error, const std::string& context = {});

// The service's standard output and error, carried by the host to descriptors of its own, so
// that the service never writes to a terminal itself (a background job's service would be
// stopped there under `stty tostop`, unseen), and a destination that fails is noticed.
class ServiceStreams {
 public:
  // Output to `output`, errors to `error` (borrowed: both must stay open until finish()
  // returns); one forwarder carries both when they are the same.
  static foundation::Result<ServiceStreams> start(int output, int error);
  // Gives the service the write ends.
  void giveTo(EffectService::Options& options) const;
  // Closes the host's copies of the write ends, once the service holds its own.
  void closeWriteEnds();
  // Once the service has ended: what was seen on its standard error (and output, when one
  // forwarder carries both).
  ServiceLog::Summary finish();

 private:
  std::unique_ptr<ServiceLog> output_, error_;  // error_ null when output_ carries both
};

// The service started from the command line's bundle and one instance of its effect.
struct Session {
  std::shared_ptr<EffectService> service;
  std::unique_ptr<EffectInstance> effect;
};
// Starts both, the service ended by `interruption`'s signals and its output carried by
// `streams`; `parameters` also registers the effect's parameters and sets the command line's
// --param values. Nothing is started once a stop was requested; a stop that came before the
// work began is refused as "stopped before `work`", not as the failure it caused.
Outcome<Session> startSession(const CommandLine& line, Interruption& interruption,
                              EffectService::Options options, ServiceStreams& streams,
                              bool parameters, const std::string& work);

}  // namespace host::cli
