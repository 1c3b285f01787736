#pragma once

#include <string>
#include <string_view>

#include "CommandLine.h"
#include "Outcome.h"
#include "host/SequenceRenderer.h"

namespace host::cli {

using Frames = SequenceRenderer::Frames;

// Whether a file of a folder IN is a frame: its name ends in ".png", in any case, and it is not
// hidden (a name beginning with "."; such files are another system's bookkeeping, as "._f.png"
// copied from a Mac, and the shell's *.png leaves them out too).
bool isFrameName(std::string_view fileName);

// mattora-render.log in the folder that holds OUT (a file or a folder).
std::string defaultLogPath(const std::string& output);

// Makes the folder `path` and each missing folder above it, one mkdir at a time. Refused, with
// the system's reason (the failing mkdir's or stat's errno) or "a file of that name exists"
// when `path` itself is something else.
Outcome<void> makeFolders(const std::string& path);

// Whether a new file can be made in `folder`: one is made there under a name of its own and
// removed again. Refused with the system's reason.
Outcome<void> checkFileCanBeMadeIn(const std::string& folder);

// The frames of IN and where each goes: one file, or every frame of a folder in name order.
// Makes and writes nothing: refuses an IN that cannot be read or listed, any output that is an
// input (OUT is IN, or a link to it), which writing would destroy, a log that is an input or
// an output, any output that exists but is not a plain file, and an OUT that names a folder
// for a single frame.
Outcome<Frames> listFrames(const RenderOptions& options);

// Makes the missing folders the frames go to (OUT itself for a folder, the folder that holds
// it for a file) and checks that each frame can be written there, so that a render starts only
// when its output can be written.
Outcome<void> prepareOutput(const RenderOptions& options, const Frames& frames);

}  // namespace host::cli
