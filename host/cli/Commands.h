#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CommandLine.h"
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
// Prints the error, after `context`, to standard error; status 1.
int failure(const foundation::Error& error, const std::string& context = {});

// The service started from the command line's bundle and one instance of its effect.
struct Session {
  std::shared_ptr<EffectService> service;
  std::unique_ptr<EffectInstance> effect;
};
// Starts both, the service ended by `interruption`'s signals; `parameters` also registers the
// effect's parameters and sets the command line's --param values. `log`, when given, gets its write
// end closed once the service holds its own. On failure: none, the reason printed, and the exit
// status in *status.
std::optional<Session> startSession(const CommandLine& line, Interruption& interruption,
                                    EffectService::Options options, ServiceLog* log,
                                    bool parameters, int* status);

}  // namespace host::cli
