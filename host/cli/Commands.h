#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "foundation/Error.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/ServiceLog.h"

namespace host::cli {

// Each command's work, given its checked command line; each returns the program's exit status
// (0 success, 1 the service or the effect failed, 2 bad usage) and prints what it reports.
int runParams(const CommandLine& line);
int runState(const CommandLine& line);
int runProperties(const CommandLine& line);
int runView(const CommandLine& line);
int runPress(const CommandLine& line);
int runRender(const CommandLine& line);

// Prints "mattora-host: MESSAGE" and the usage to standard error; status 2.
int usageError(const std::string& message);
// Prints the error, after `context`, to standard error; status 1.
int failure(const foundation::Error& error, const std::string& context = {});

// The service started from the command line's bundle and one instance of its effect.
struct Session {
  std::shared_ptr<EffectService> service;
  std::unique_ptr<EffectInstance> effect;
};
// Starts both; `parameters` also registers the effect's parameters and sets the command
// line's --param values. `log`, when given, gets its write end closed once the service holds
// its own. On failure: none, the reason printed, and the exit status in *status.
std::optional<Session> startSession(const CommandLine& line, EffectService::Options options,
                                    ServiceLog* log, bool parameters, int* status);

}  // namespace host::cli
