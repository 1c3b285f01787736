#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fxplug/FxTypes.h"
#include "host/FrameRenderer.h"
#include "metal/Device.h"

namespace host::cli {

// The text --help prints, and bad usage prints after its message.
extern const char* const kUsage;

// The most threads a render may draw tiles from: the effect lends at most five command queues
// per GPU, and the host keys every tile on one GPU.
inline constexpr int kMaxRenderThreads = 5;

enum class Command { Help, Params, State, Properties, View, Press, Render };

// What the render command was told. An empty logPath means the default, chosen once OUT's
// place is known.
struct RenderOptions {
  std::string input, output, logPath;
  bool showLog = false;
  FrameRenderer::Options frame{iosurface::kPixelFormat64RGBAHalf, 0, 0, 1,
                               metal::kDefaultRegistryID};
};

// A command line, parsed and checked: every value is one its command accepts.
struct CommandLine {
  Command command = Command::Help;
  std::string bundlePath;  // empty: the bundle beside the program
  // --param ID=VALUE in the order given (state, render); the values are checked by the effect.
  std::vector<std::pair<std::uint32_t, std::string>> params;
  fxplug::CMTime time = fxplug::CMTimeMake(0, 90000);  // state
  std::uint32_t parameterID = 0;                       // view, press
  std::string pngPath;                                 // view; empty: no picture
  double waitSeconds = 0;                              // press
  RenderOptions render;
};

// Why a command line is refused; the program prints it with the usage and exits with status 2.
struct UsageError {
  std::string message;
};

// Parses the arguments after the program's name. Options are recognised after their command's
// name (--bundle and --help anywhere); "--" ends the options, so every later argument is a
// command name, IN or OUT even when it begins with "-".
std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& args);

}  // namespace host::cli
