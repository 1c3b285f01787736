#include "host/SequenceRenderer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoundedQueue.h"
#include "host/ImageFile.h"

namespace host {

namespace {

// A frame read and decoded, or why it could not be.
struct Decoded {
  Image image;
  std::optional<std::string> error;
};

// A drawn frame on its way to a writer.
struct Drawn {
  std::size_t frame = 0;
  Image image;
};

// Runs `work`, which gives a failure's reason or none; an exception's text is its reason,
// prefixed by `context`.
template <typename Work>
std::optional<std::string> guarded(const std::string& context, Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return context + ": " + e.what();
  }
}

// One render of a sequence, in three stages over bounded queues:
//   read   `readers` threads claim frames in order, queue a slot for each in `decoded_` (at most
//          readAhead_ waiting for the drawing) and decode the frame into a buffer from
//          `freeInputs_`;
//   draw   the calling thread takes the slots in frame order, draws each frame into a buffer
//          from `freeOutputs_`, gives the input buffer back and queues the drawn frame in
//          `toWrite_`;
//   write  `writers` threads encode and write drawn frames in any order and give the buffers
//          back to `freeOutputs_`.
// Buffers circulate and keep their storage: readAhead_ + 1 inputs (the slots queued and the
// frame being drawn) and outputs_ outputs (drawn frames not yet written, and the one being
// drawn), all made, empty, before the stages start.
// A failure or a stop goes through stop(), the one place that ends the waits of the read and
// draw stages; writers still write the frames queued before the earliest failure, and none
// once a stop is requested.
class SequenceRun {
 public:
  SequenceRun(EffectInstance& effect, const SequenceRenderer::Options& options,
              const SequenceRenderer::Frames& frames, const SequenceRenderer::Progress& progress,
              std::stop_token stop)
      : effect_(effect),
        options_(options),
        frames_(frames),
        progress_(progress),
        stop_(std::move(stop)),
        count_(frames.size()),
        layout_(imageLayoutFor(options.frame.pixelFormat)),
        readers_(std::max(1, options.readers)),
        writers_(std::max(1, options.writers)),
        readAhead_(std::size_t(readers_) + 1),
        outputs_(std::size_t(writers_) + 1),
        decoded_(readAhead_),
        freeInputs_(readAhead_ + 1),
        toWrite_(outputs_),
        freeOutputs_(outputs_),
        failedAt_(count_) {
    for (std::size_t i = 0; i < readAhead_ + 1; ++i) freeInputs_.push(Image());
    for (std::size_t i = 0; i < outputs_; ++i) freeOutputs_.push(Image());
  }

  std::optional<std::string> run() {
    std::stop_callback onStop(stop_, [this] { this->stop(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < readers_; ++i) threads.emplace_back([this] { read(); });
    for (int i = 0; i < writers_; ++i) threads.emplace_back([this] { write(); });
    draw();
    for (auto& thread : threads) thread.join();
    if (stop_.stop_requested() && written_ < count_)
      return "stopped with " + std::to_string(written_) + " of " + std::to_string(count_) +
             (count_ == 1 ? " frame" : " frames") + " written";
    if (failedAt_ < count_) return failure_;
    return std::nullopt;
  }

 private:
  void read() {
    for (;;) {
      std::promise<Decoded> slot;
      std::size_t frame;
      {
        // Claims and their slots go in frame order.
        std::lock_guard guard(claimLock_);
        if (stopping_ || nextClaim_ >= count_) return;
        frame = nextClaim_++;
        if (!decoded_.push(slot.get_future())) return;
      }
      // Never waits long: of the readAhead_ + 1 frames claimed and not yet drawn, this one
      // holds no buffer yet.
      Image image = std::move(*freeInputs_.pop());
      const std::string& path = frames_[frame].first;
      auto error = guarded(path, [&]() -> std::optional<std::string> {
        std::string reason;
        if (readPNG(path, layout_, image, &reason, stop_)) return std::nullopt;
        return reason;
      });
      slot.set_value({std::move(image), std::move(error)});
    }
  }

  void draw() {
    FrameRenderer renderer(effect_, options_.frame);
    // Every wait below (and the progress report) can end after a failure or a stop, and a
    // closed queue still hands out what it holds: stopping_ is looked at once they are all
    // over, so that nothing is drawn once the render is stopping.
    for (std::size_t frame = 0; frame < count_ && !stopping_; ++frame) {
      auto slot = decoded_.pop();
      if (!slot || stopping_) break;
      Decoded source = slot->get();
      if (source.error) {
        freeInputs_.push(std::move(source.image));
        fail(frame, *source.error);
        break;
      }
      auto output = stopping_ ? std::nullopt : freeOutputs_.pop();
      if (output) reportProgress();
      if (!output || stopping_) {
        freeInputs_.push(std::move(source.image));
        break;
      }
      auto error = guarded(frames_[frame].first, [&]() -> std::optional<std::string> {
        auto drawn =
            renderer.render(source.image, fxplug::CMTimeMake(std::int64_t(frame), 24), *output);
        if (drawn) return std::nullopt;
        return frames_[frame].first + ": " + drawn.error().localizedDescription + " (" +
               drawn.error().domain + " " + std::to_string(drawn.error().code) + ")";
      });
      freeInputs_.push(std::move(source.image));
      if (error) {
        fail(frame, *error);
        break;
      }
      toWrite_.push({frame, std::move(*output)});  // never waits: it holds every output
    }
    toWrite_.close();
    // The writers' progress, until they are done.
    std::unique_lock guard(lock_);
    for (;;) {
      const bool finished = writersDone_ == writers_;  // then written_ is final
      report(guard);
      if (finished) break;
      changed_.wait(guard, [&] { return written_ != reported_ || writersDone_ == writers_; });
    }
  }

  void write() {
    while (auto drawn = toWrite_.pop()) {
      if (writes(drawn->frame)) {
        const std::string& path = frames_[drawn->frame].second;
        auto error = guarded(path, [&]() -> std::optional<std::string> {
          std::string reason;
          if (writePNG(path, drawn->image, drawn->image.bitDepth, &reason, stop_,
                       options_.temporaries))
            return std::nullopt;
          return reason;
        });
        if (error) {
          fail(drawn->frame, *error);
        } else {
          std::lock_guard guard(lock_);
          ++written_;
          changed_.notify_all();
        }
      }
      freeOutputs_.push(std::move(drawn->image));
    }
    std::lock_guard guard(lock_);
    ++writersDone_;
    changed_.notify_all();
  }

  // Whether drawn `frame` is still to be written: it comes before every failure, and no stop
  // was requested.
  bool writes(std::size_t frame) {
    if (stop_.stop_requested()) return false;
    std::lock_guard guard(lock_);
    return frame < failedAt_;
  }

  // Keeps the reason when `frame` is the earliest to fail so far, and stops the render.
  void fail(std::size_t frame, std::string reason) {
    {
      std::lock_guard guard(lock_);
      if (frame < failedAt_) failedAt_ = frame, failure_ = std::move(reason);
    }
    stop();
  }

  // No frame is claimed or drawn from now on, and every wait of the read and draw stages ends.
  void stop() {
    stopping_ = true;
    decoded_.close();
    freeOutputs_.close();
  }

  // Tells progress_ the frames written, when that changed since it was last told; with `guard`
  // (on lock_) released meanwhile.
  void report(std::unique_lock<std::mutex>& guard) {
    if (written_ == reported_) return;
    reported_ = written_;
    if (!progress_) return;
    const std::size_t written = reported_;
    guard.unlock();
    progress_(written);
    guard.lock();
  }
  void reportProgress() {
    std::unique_lock guard(lock_);
    report(guard);
  }

  EffectInstance& effect_;
  const SequenceRenderer::Options& options_;
  const SequenceRenderer::Frames& frames_;
  const SequenceRenderer::Progress& progress_;
  const std::stop_token stop_;
  const std::size_t count_;
  const PixelLayout layout_;
  const int readers_, writers_;
  const std::size_t readAhead_;  // frames claimed and not yet taken by the drawing, at most
  const std::size_t outputs_;    // output buffers

  std::atomic<bool> stopping_{false};
  std::mutex claimLock_;  // guards nextClaim_ and the order of slots in decoded_; taken alone
  std::size_t nextClaim_ = 0;
  BoundedQueue<std::future<Decoded>> decoded_;
  BoundedQueue<Image> freeInputs_;
  BoundedQueue<Drawn> toWrite_;
  BoundedQueue<Image> freeOutputs_;

  std::mutex lock_;  // guards what follows; taken alone
  std::condition_variable changed_;
  std::size_t failedAt_;  // the earliest failed frame, count_ for none
  std::string failure_;
  std::size_t written_ = 0;
  std::size_t reported_ = 0;  // written_ as progress_ was last told it
  int writersDone_ = 0;
};

}  // namespace

SequenceRenderer::SequenceRenderer(EffectInstance& effect, Options options)
    : effect_(effect), options_(options) {}

std::optional<std::string> SequenceRenderer::render(const Frames& frames, const Progress& progress,
                                                    std::stop_token stop) {
  return SequenceRun(effect_, options_, frames, progress, std::move(stop)).run();
}

}  // namespace host
