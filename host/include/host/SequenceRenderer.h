#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "host/FrameRenderer.h"

namespace host {

class EffectInstance;
class TemporaryFiles;

// Keys a sequence of PNG files through an effect instance: frame i is drawn at i/24 s, one
// frame after another in order, since the effect's state carries from frame to frame. Reading
// and decoding the next frames, and encoding and writing the keyed ones, run on threads of
// their own beside the drawing, with a bounded number of frames in flight, whose buffers are
// reused from frame to frame. Borrows the instance, which must outlive it.
class SequenceRenderer {
 public:
  struct Options {
    FrameRenderer::Options frame;
    int readers = 2;  // threads reading and decoding frames ahead of the drawing
    int writers = 3;  // threads encoding and writing drawn frames
    // Keeps each frame's temporary file while it is written, when given (see writePNG).
    TemporaryFiles* temporaries = nullptr;
  };
  // Input and output path of each frame, in drawing order.
  using Frames = std::vector<std::pair<std::string, std::string>>;
  // Told the number of frames written so far, on the thread that called render.
  using Progress = std::function<void(std::size_t written)>;

  SequenceRenderer(EffectInstance& effect, Options options);

  // Keys `frames`, writing each as a PNG of its source's bit depth. On failure, the reason for
  // the earliest frame that failed (read, drawn or written), and nothing drawn after it is
  // still started; every frame before it is written, and no file is left half-written.
  // A stop requested through `stop` (from any thread) ends the render soon after: no frame is
  // started, a frame being read stops at its next row, frames drawn but not yet written are
  // dropped, and a write in progress removes its temporary file; the frames written stay whole. The
  // reason then says how many were written. A frame whose drawing waits on the service returns only
  // when the service does; ending the service makes it return at once.
  std::optional<std::string> render(const Frames& frames, const Progress& progress = {},
                                    std::stop_token stop = {});

 private:
  EffectInstance& effect_;
  const Options options_;
};

}  // namespace host
