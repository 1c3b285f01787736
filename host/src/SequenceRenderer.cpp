#include "host/SequenceRenderer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "host/ImageFile.h"

namespace host {

namespace {

struct Decoded {
  Image image;
  std::optional<std::string> error;
};

}  // namespace

SequenceRenderer::SequenceRenderer(EffectInstance& effect, Options options)
    : effect_(effect), options_(options) {}

std::optional<std::string> SequenceRenderer::render(const Frames& frames,
                                                    const Progress& progress) {
  const std::size_t count = frames.size();
  const PixelLayout layout = imageLayoutFor(options_.frame.pixelFormat);
  const int readers = std::max(1, options_.readers);
  const int writers = std::max(1, options_.writers);
  // Frames decoded ahead of the drawing, and drawn frames not yet written, each at most this.
  const std::size_t readAhead = std::size_t(readers) + 1;
  const std::size_t outputLimit = std::size_t(writers) + 1;

  std::mutex lock;  // guards everything below; held by no thread while it reads, draws or writes
  std::condition_variable changed;
  std::size_t claimed = 0;   // frames handed to a reader
  std::size_t consumed = 0;  // frames taken by the drawing loop
  std::map<std::size_t, Decoded> decoded;
  std::vector<Image> freeInputs, freeOutputs;
  std::size_t outputsMade = 0;
  std::deque<std::pair<std::size_t, Image>> toWrite;
  bool drawing = true;  // false once the drawing loop has queued its last frame
  std::size_t written = 0;
  int writersDone = 0;
  std::size_t failedAt = count;  // the earliest failed frame, count for none
  std::string failure;
  auto fail = [&](std::size_t frame, std::string reason) {  // with `lock` held
    if (frame < failedAt) failedAt = frame, failure = std::move(reason);
    changed.notify_all();
  };

  auto read = [&] {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] {
        return failedAt < count || claimed >= count || claimed < consumed + readAhead;
      });
      if (failedAt < count || claimed >= count) return;
      const std::size_t frame = claimed++;
      Image image;
      if (!freeInputs.empty()) image = std::move(freeInputs.back()), freeInputs.pop_back();
      guard.unlock();
      std::string error;
      bool ok = false;
      try {
        ok = readPNG(frames[frame].first, layout, image, &error);
      } catch (const std::exception& e) {
        error = frames[frame].first + ": " + e.what();
      }
      guard.lock();
      decoded[frame] = {std::move(image), ok ? std::nullopt : std::optional(error)};
      changed.notify_all();
    }
  };

  auto write = [&] {
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return !toWrite.empty() || !drawing; });
      if (toWrite.empty()) break;
      auto [frame, image] = std::move(toWrite.front());
      toWrite.pop_front();
      if (frame < failedAt) {
        guard.unlock();
        std::string error;
        bool ok = false;
        try {
          ok = writePNG(frames[frame].second, image, image.bitDepth, &error);
        } catch (const std::exception& e) {
          error = frames[frame].second + ": " + e.what();
        }
        guard.lock();
        if (ok)
          ++written;
        else
          fail(frame, error);
      }
      freeOutputs.push_back(std::move(image));
      changed.notify_all();
    }
    ++writersDone;
    changed.notify_all();
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) threads.emplace_back(read);
  for (int i = 0; i < writers; ++i) threads.emplace_back(write);

  FrameRenderer renderer(effect_, options_.frame);
  std::size_t reported = 0;
  auto report = [&](std::unique_lock<std::mutex>& guard) {
    if (written == reported) return;
    reported = written;
    if (!progress) return;
    guard.unlock();
    progress(reported);
    guard.lock();
  };
  std::unique_lock guard(lock);
  for (std::size_t frame = 0; frame < count; ++frame) {
    changed.wait(guard, [&] { return failedAt < count || decoded.count(frame); });
    if (failedAt < count) break;
    Decoded source = std::move(decoded.extract(frame).mapped());
    ++consumed;
    changed.notify_all();
    if (source.error) {
      fail(frame, *source.error);
      break;
    }
    changed.wait(guard, [&] {
      return failedAt < count || !freeOutputs.empty() || outputsMade < outputLimit;
    });
    if (failedAt < count) break;
    Image output;
    if (!freeOutputs.empty())
      output = std::move(freeOutputs.back()), freeOutputs.pop_back();
    else
      ++outputsMade;
    report(guard);
    guard.unlock();
    std::optional<std::string> error;
    try {
      auto drawn =
          renderer.render(source.image, fxplug::CMTimeMake(std::int64_t(frame), 24), output);
      if (!drawn)
        error = drawn.error().localizedDescription + " (" + drawn.error().domain + " " +
                std::to_string(drawn.error().code) + ")";
    } catch (const std::exception& e) {
      error = e.what();
    }
    guard.lock();
    freeInputs.push_back(std::move(source.image));
    if (error) {
      fail(frame, frames[frame].first + ": " + *error);
      break;
    }
    toWrite.emplace_back(frame, std::move(output));
    changed.notify_all();
  }
  drawing = false;
  changed.notify_all();
  for (;;) {
    const bool finished = writersDone == writers;  // then `written` is final
    report(guard);
    if (finished) break;
    changed.wait(guard, [&] { return written != reported || writersDone == writers; });
  }
  guard.unlock();
  for (auto& thread : threads) thread.join();
  if (failedAt < count) return failure;
  return std::nullopt;
}

}  // namespace host
