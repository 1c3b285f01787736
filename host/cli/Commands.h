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

// Each command's work, given its checked command line: what it reports, for print() once the
// command's service has ended. The service each starts is ended by `interruption`'s signals,
// which also stop a render or a wait.
Report run(const CommandLine& line, const ParamsCommand& params, Interruption& interruption);
Report run(const CommandLine& line, const StateCommand& state, Interruption& interruption);
Report run(const CommandLine& line, const PropertiesCommand& properties,
           Interruption& interruption);
Report run(const CommandLine& line, const ViewCommand& view, Interruption& interruption);
Report run(const CommandLine& line, const PressCommand& press, Interruption& interruption);
Report run(const CommandLine& line, const RenderCommand& options, Interruption& interruption);

// Prints `report`: its output to standard output, then each message after "mattora-host: "
// to standard error, bad usage followed by a line pointing to the help. Returns its status;
// `outputError` is the errno of a write of the output that failed, 0 when all was written.
int print(const Report& report, int& outputError);

// The error, after `context`: status 1.
Refusal refusalFor(const foundation::Error& error, const std::string& context = {});

// The failure of a command whose service's output, carried to the host's own standard output
// and error, could not all be written there: status 1, with the system's reason; none when it
// all was.
std::optional<Refusal> lostServiceOutput(const ServiceLog::Summary& summary);

// A command's service, one instance of its effect, and the service's output carried to the
// host's descriptors. Ends them in that order, whichever way the command returns: the
// service's output is complete only once the service has ended. One command's; not movable.
class Session {
 public:
  Session() = default;
  ~Session() { end(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the service from the command line's bundle, its standard output carried to
  // `output` and its standard error to `error` (borrowed until end()), ended by
  // `interruption`'s signals, and one instance of the effect; `parameters` also registers the
  // effect's parameters and sets the command line's --param values (one it refuses is bad
  // usage). Nothing is started once a stop was requested; a stop that came before the work
  // began is refused as "stopped before `work`", not as the failure it caused.
  Outcome<void> start(const CommandLine& line, Interruption& interruption, int output, int error,
                      bool parameters, const std::string& work);
  // The effect; only after start() succeeded and before end().
  EffectInstance& effect() { return *effect_; }
  // Ends the effect, the service and the forwarding of its output: what the service's output
  // held. Later calls change nothing.
  ServiceLog::Summary end();

 private:
  std::unique_ptr<ServiceLog> log_;
  std::shared_ptr<EffectService> service_;
  std::unique_ptr<EffectInstance> effect_;
  ServiceLog::Summary summary_;
};

}  // namespace host::cli
