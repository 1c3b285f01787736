// The render command: keys IN into OUT through the service, frame by frame.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stop_token>

#include "Commands.h"
#include "RenderPaths.h"
#include "host/SequenceRenderer.h"
#include "host/ServiceLog.h"

namespace host::cli {

namespace {

int runRender(EffectInstance& effect, const RenderOptions& options, const Frames& frames,
              std::stop_token stop) {
  SequenceRenderer renderer(effect, {options.frame});
  const auto start = std::chrono::steady_clock::now();
  bool progressShown = false;
  auto progress = [&](std::size_t written) {
    if (frames.size() < 2) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int filled = static_cast<int>(30 * written / frames.size());
    std::fprintf(stderr, "\r[%s%s] %zu/%zu frames  %.1f frames/s", std::string(filled, '#').c_str(),
                 std::string(30 - filled, '.').c_str(), written, frames.size(),
                 seconds > 0 ? static_cast<double>(written) / seconds : 0.0);
    progressShown = true;
  };
  if (auto failed = renderer.render(frames, progress, stop)) {
    // A failure ends the progress line first.
    std::cerr << (progressShown ? "\n" : "") << "mattora-host: " << *failed << "\n";
    return 1;
  }
  if (progressShown) std::fprintf(stderr, "\n");
  std::cout << "wrote " << (frames.size() > 1 ? options.output : frames.front().second) << "\n";
  return 0;
}

// Tells the user when the service logged errors during a render: a missing or broken model or
// shader library leaves frames unkeyed without failing them. A log that could not be written
// is told once; the render stands.
void reportServiceLog(const ServiceLog::Summary& summary, const RenderOptions& options) {
  if (summary.writeError != 0 && !options.showLog)
    std::cerr << "mattora-host: cannot write the log " << options.logPath << ": "
              << std::strerror(summary.writeError) << "\n";
  if (summary.errors == 0) return;
  std::cerr << "mattora-host: the service logged " << summary.errors
            << (summary.errors == 1 ? " error" : " errors") << " during the render ("
            << (options.showLog ? std::string("shown above") : "see " + options.logPath)
            << "); the first: " << summary.first << "\n";
}

}  // namespace

int run(const CommandLine& line, const RenderCommand& options, Interruption& interruption) {
  RenderOptions render = options;
  EffectService::Options serviceOptions;
  xpc::UniqueFd log;
  // Declared before the service, so that it is finished only once the service has ended.
  std::unique_ptr<ServiceLog> serviceLog;
  if (!render.showLog && render.logPath.empty()) render.logPath = defaultLogPath(render.output);
  Refusal refusal;
  auto listed = framesFor(render, &refusal);
  if (!listed) {
    if (refusal.status == 2) return usageError(refusal.message);
    std::cerr << "mattora-host: " << refusal.message << "\n";
    return refusal.status;
  }
  const Frames frames = std::move(*listed);
  if (!render.showLog) {
    log.reset(::open(render.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.valid()) {
      std::cerr << "mattora-host: cannot open the log " << render.logPath << ": "
                << std::strerror(errno) << "\n";
      return 1;
    }
  }
  auto forwarding = ServiceLog::start(log.valid() ? log.get() : STDERR_FILENO);
  if (!forwarding) return failure(forwarding.error());
  serviceLog = std::move(*forwarding);
  serviceOptions.standardError = serviceLog->writeEnd();
  // The service's diagnostics take the same way into the log, so that a log that cannot be
  // written is noticed.
  if (log.valid()) serviceOptions.standardOutput = serviceLog->writeEnd();

  int status = 1;
  auto session = startSession(line, interruption, serviceOptions, serviceLog.get(), true, &status);
  if (!session) return status;
  if (!render.showLog) std::cout << "service diagnostics: " << render.logPath << "\n";
  status = runRender(*session->effect, render, frames, interruption.token());
  // The service's log is complete once it has ended.
  session.reset();
  reportServiceLog(serviceLog->finish(), render);
  return status;
}

}  // namespace host::cli
