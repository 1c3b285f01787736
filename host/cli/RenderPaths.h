#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CommandLine.h"

namespace host::cli {

// Input and output path of each frame, in drawing order.
using Frames = std::vector<std::pair<std::string, std::string>>;

// Why a render cannot start: the message and the exit status (1 unreadable input or an output
// that cannot be made, 2 bad usage).
struct Refusal {
  int status = 1;
  std::string message;
};

// Whether a file of a folder IN is a frame: its name ends in ".png", in any case.
bool isFrameName(std::string_view fileName);

// mattora-render.log in the folder that holds OUT (a file or a folder).
std::string defaultLogPath(const std::string& output);

// Makes the folder `path` and each missing folder above it, one mkdir at a time. None once it
// is a folder; otherwise why not, in the system's words (the failing mkdir's or stat's errno),
// or "a file of that name exists" when `path` itself is something else.
std::optional<std::string> makeFolders(const std::string& path);

// Why no new file can be made in `folder` (the system's reason), none when one can: a file is
// made there under a name of its own and removed again.
std::optional<std::string> whyNoFileCanBeMadeIn(const std::string& folder);

// The frames of IN and where each goes: one file, or every frame of a folder in name order.
// Refuses, before anything is written, an input it cannot list or read the type of, any output
// that is an input (OUT is IN, or a link to it), which writing would destroy, and any output
// that exists but is not a plain file. Then makes OUT's missing folders (OUT itself for a
// folder, the folder that holds it for a file) and checks that a file can be made there, so
// that a render starts only when its output can be written.
std::optional<Frames> framesFor(const RenderOptions& options, Refusal* refusal);

}  // namespace host::cli
