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

int renderFrames(EffectInstance& effect, const RenderOptions& options, const Frames& frames,
                 Interruption& interruption) {
  SequenceRenderer::Options sequence{options.frame};
  sequence.temporaries = &interruption.temporaries();
  SequenceRenderer renderer(effect, sequence);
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
  if (auto failed = renderer.render(frames, progress, interruption.token())) {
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
  if (!render.showLog && render.logPath.empty()) render.logPath = defaultLogPath(render.output);
  // Everything that needs no service is checked before anything is made or started.
  auto frames = listFrames(render);
  if (!frames) return refused(frames.error());
  auto made = prepareOutput(render, *frames);
  if (!made) return refused(made.error());
  xpc::UniqueFd log;
  if (!render.showLog) {
    auto opened = openLog(render.logPath, *made);
    if (!opened) return refused(opened.error());
    log = std::move(*opened);
  }
  // The service's diagnostics and its log messages go the same way into the log, so that a
  // log that cannot be written is noticed. Declared before the service, so that they are
  // finished only once the service has ended.
  auto streams = log.valid() ? ServiceStreams::start(log.get(), log.get())
                             : ServiceStreams::start(STDOUT_FILENO, STDERR_FILENO);
  if (!streams) return failure(streams.error());
  auto session = startSession(line, interruption, {}, *streams, true, "any frame was written");
  if (!session) {
    const auto summary = streams->finish();
    const int status = refused(session.error());
    // A service that could not start says why only in its output.
    if (log.valid() && !interruption.signal() && !summary.lastLine.empty())
      std::cerr << "mattora-host: the service's last output, in " << render.logPath << ": "
                << summary.lastLine << "\n";
    return status;
  }
  if (!render.showLog) std::cout << "service diagnostics: " << render.logPath << "\n";
  const int status = renderFrames(*session->effect, render, *frames, interruption);
  // The service's log is complete once it has ended.
  session->effect.reset();
  session->service.reset();
  reportServiceLog(streams->finish(), render);
  return status;
}

}  // namespace host::cli
