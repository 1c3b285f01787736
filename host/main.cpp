// mattora-host: starts the effect service from its bundle beside this program and drives it
// as a video editor would, printing what the effect reports.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// The program's work; main() turns whatever escapes it into a message and status 1.
int run(int argc, char** argv, host::Interruption& interruption) {
  using namespace host::cli;
  auto parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return refused(parsed.error());
  if (std::holds_alternative<HelpRequest>(*parsed)) {
    std::cout << usage();
    return 0;
  }
  const auto& line = std::get<CommandLine>(*parsed);
  return std::visit([&](const auto& command) { return run(line, command, interruption); },
                    line.command);
}

// `status`, unless what the program printed could not all be written (a full disk, a closed
// pipe): a report that did not arrive is no success. A pipe whose reader has gone ends the
// program by SIGPIPE, silently, unless the program was started with SIGPIPE ignored.
int withOutputWritten(int status) {
  std::cout.flush();
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  pollfd output{STDOUT_FILENO, POLLOUT, 0};
  const bool readerGone = ::poll(&output, 1, 0) == 1 && (output.revents & POLLERR);
  struct sigaction brokenPipe {};
  if (readerGone && ::sigaction(SIGPIPE, nullptr, &brokenPipe) == 0 &&
      brokenPipe.sa_handler != SIG_IGN)
    return status == 0 ? 1 : status;
  std::cerr << "mattora-host: cannot write the standard output"
            << (errno ? std::string(": ") + std::strerror(errno) : std::string()) << "\n";
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is opened, so that no surface, socket or file takes a standard stream's
  // number.
  foundation::openMissingStandardStreams();
  // Before any thread starts, so that every thread has the interrupting signals blocked.
  auto interruption = host::Interruption::install();
  if (!interruption) return host::cli::failure(interruption.error());
  try {
    return (*interruption)->finish(withOutputWritten(run(argc, argv, **interruption)));
  } catch (const std::bad_alloc&) {
    std::cerr << "mattora-host: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "mattora-host: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "mattora-host: an unexpected failure ended the host\n";
  }
  return (*interruption)->finish(1);
}
