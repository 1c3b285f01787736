#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "Outcome.h"
#include "host/SequenceRenderer.h"
#include "host/TemporaryFiles.h"
#include "xpc/Object.h"

namespace host::cli {

using Frames = SequenceRenderer::Frames;

// Whether a file of a folder IN is a frame: its name ends in ".png", in any case, and it is not
// hidden (a name beginning with "."; such files are another system's bookkeeping, as "._f.png"
// copied from a Mac, and the shell's *.png leaves them out too).
bool isFrameName(std::string_view fileName);

// mattora-render.log in the folder that holds OUT (a file or a folder).
std::string defaultLogPath(const std::string& output);

// The folders a run made, from the top down.
using MadeFolders = std::vector<std::string>;

// Makes the folder `path` and each missing folder above it, one mkdir at a time, adding each
// it made to *made when given. Refused, with the system's reason (the failing mkdir's or
// stat's errno) or "a file of that name exists" when `path` itself is something else.
Outcome<void> makeFolders(const std::string& path, MadeFolders* made = nullptr);

// Removes the folders in `made` that are empty, the deepest first.
void removeFolders(const MadeFolders& made);

// Whether a new file can be made in `folder`: one is made there under a name of its own, kept
// by `temporaries` while it exists, and removed again. Refused with the system's reason.
Outcome<void> checkFileCanBeMadeIn(const std::string& folder, TemporaryFiles& temporaries);

// The frames of IN and where each goes: one file, or every frame of a folder in name order.
// Makes and writes nothing: refuses an IN, or any frame of it, that cannot be opened for
// reading or listed, any output that is an input (OUT is IN, or a link to it), which writing
// would destroy, a log that is an input or an output, any output that exists but is not a
// plain file or is a symbolic link to no file, an OUT that names a folder for a single frame,
// and a log that could not be opened once OUT's folders are made. The trial files and folders
// it makes on the way are kept by `temporaries` while they exist.
Outcome<Frames> listFrames(const RenderOptions& options, TemporaryFiles& temporaries);

// Makes the missing folders the frames go to (OUT itself for a folder, the folder that holds
// it for a file) and checks that each frame can be written where it lands, so that a render
// starts only when its output can be written: the folders made, or, with them removed again,
// the refusal. The trial files it makes are kept by `temporaries` while they exist.
Outcome<MadeFolders> prepareOutput(const Frames& frames, TemporaryFiles& temporaries);

// Opens the log at `path` for appending, made when missing. When it cannot be opened, removes
// the folders in `made` (those this run made) and says why.
Outcome<xpc::UniqueFd> openLog(const std::string& path, const MadeFolders& made);

}  // namespace host::cli
