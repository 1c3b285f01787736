// mattora-host: starts the effect service from its bundle beside this program and drives it
// as a video editor would, printing what the effect reports.

#include <iostream>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "cli/CommandLine.h"
#include "cli/Commands.h"

namespace {

// The program's work; main() turns whatever escapes it into a message and status 1.
int run(int argc, char** argv) {
  using namespace host::cli;
  auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (auto* refused = std::get_if<UsageError>(&parsed)) return usageError(refused->message);
  const auto& line = std::get<CommandLine>(parsed);
  switch (line.command) {
    case Command::Help:
      std::cout << kUsage;
      return 0;
    case Command::Params:
      return runParams(line);
    case Command::State:
      return runState(line);
    case Command::Properties:
      return runProperties(line);
    case Command::View:
      return runView(line);
    case Command::Press:
      return runPress(line);
    case Command::Render:
      return runRender(line);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "mattora-host: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "mattora-host: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "mattora-host: an unexpected failure ended the host\n";
  }
  return 1;
}
