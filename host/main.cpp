// mattora-host: starts the effect service from its bundle beside this program and drives it
// as a video editor would, printing what the effect reports.

#include <iostream>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Commands.h"
#include "foundation/ProcessInfo.h"
#include "host/Interruption.h"

namespace {

// What the command line asks for comes to: the help, or its command's report.
host::cli::Report run(int argc, char** argv, host::Interruption& interruption) {
  using namespace host::cli;
  auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return parsed.error();
  if (const auto* help = std::get_if<HelpRequest>(&*parsed)) {
    Report report;
    report.output = help->text;
    return report;
  }
  const auto& line = std::get<CommandLine>(*parsed);
  return std::visit([&](const auto& command) { return run(line, command, interruption); },
                    line.command);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened, so that no surface, socket or file takes a standard stream's
  // number.
  foundation::openMissingStandardStreams();
  // Before any thread starts, so that every thread has the interrupting signals blocked.
  auto interruption = host::Interruption::install();
  int outputError = 0;
  if (!interruption)
    return host::cli::print(host::cli::refusalFor(interruption.error()), outputError);
  // Whatever escapes the work is a message and status 1.
  host::cli::Report report;
  try {
    report = run(argc, argv, **interruption);
  } catch (const std::bad_alloc&) {
    report = host::cli::Refusal{1, "out of memory"};
  } catch (const std::exception& error) {
    report = host::cli::Refusal{1, error.what()};
  } catch (...) {
    report = host::cli::Refusal{1, "an unexpected failure ended the host"};
  }
  const int status = host::cli::print(report, outputError);
  return (*interruption)->finish(status, outputError);
}
