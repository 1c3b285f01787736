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

// Draws the frames; the refusal of the first that failed.
Outcome<void> renderFrames(EffectInstance& effect, const RenderOptions& options,
                           const Frames& frames, Interruption& interruption) {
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
  auto failed = renderer.render(frames, progress, interruption.token());
  // The progress line ends before anything else is told.
  if (progressShown) std::fprintf(stderr, "\n");
  if (failed) return Refusal{1, *failed};
  return {};
}

// What the service's output held, told after the render: a log, or with --show-log the host's
// own streams, that could not be written fails the run (its frames stay written); errors the
// service logged are told, as a missing or broken model or shader library leaves frames unkeyed
// without failing them.
void reportServiceLog(const ServiceLog::Summary& summary, const RenderOptions& options,
                      Report& report) {
  if (summary.writeError != 0 && !options.showLog)
    report.messages.push_back(
        {1, "cannot write the log " + options.logPath + ": " + std::strerror(summary.writeError)});
  else if (auto lost = lostServiceOutput(summary))
    report.messages.push_back(*lost);
  if (summary.errors == 0) return;
  report.note("the service logged " + std::to_string(summary.errors) +
              (summary.errors == 1 ? " error" : " errors") + " during the render (" +
              (options.showLog ? std::string("shown above") : "see " + options.logPath) +
              "); the first: " + summary.first);
}

}  // namespace

Report run(const CommandLine& line, const RenderCommand& options, Interruption& interruption) {
  RenderOptions render = options;
  if (!render.showLog && render.logPath.empty()) render.logPath = defaultLogPath(render.output);
  // Everything that needs no service is checked before anything is made or started.
  auto frames = listFrames(render, interruption.temporaries());
  if (!frames) return frames.error();
  auto made = prepareOutput(*frames, interruption.temporaries());
  if (!made) return made.error();
  xpc::UniqueFd log;
  if (!render.showLog) {
    auto opened = openLog(render.logPath, *made);
    if (!opened) return opened.error();
    log = std::move(*opened);
  }
  // The service's diagnostics and its log messages go the same way into the log, so that a
  // log that cannot be written is noticed.
  Session session;
  auto started = log.valid() ? session.start(line, interruption, log.get(), log.get(), true,
                                             "any frame was written")
                             : session.start(line, interruption, STDOUT_FILENO, STDERR_FILENO, true,
                                             "any frame was written");
  if (!started) {
    Report report(started.error());
    // A service that could not start says why only in its output.
    const auto summary = session.end();
    if (log.valid() && !interruption.signal() && !summary.lastLine.empty())
      report.messages.push_back(
          {1, "the service's last output, in " + render.logPath + ": " + summary.lastLine});
    removeFolders(*made);
    return report;
  }
  Report report;
  if (!render.showLog) report.output = "service diagnostics: " + render.logPath + "\n";
  auto rendered = renderFrames(session.effect(), render, *frames, interruption);
  if (!rendered)
    report.messages.push_back(rendered.error());
  else
    report.output +=
        "wrote " + (frames->size() > 1 ? render.output : frames->front().second) + "\n";
  reportServiceLog(session.end(), render, report);
  // A render that failed before its first frame leaves no folder it made: the folders that
  // hold a frame or the log are not empty, and stay.
  if (!rendered) removeFolders(*made);
  return report;
}

}  // namespace host::cli
