#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Outcome.h"
#include "fxplug/FxTypes.h"
#include "host/FrameRenderer.h"
#include "metal/Device.h"

namespace host::cli {

// The most threads a render may draw tiles from: the effect lends at most five command queues
// per GPU, and the host keys every tile on one GPU.
inline constexpr int kMaxRenderThreads = 5;

// What the render command was told. An empty logPath means the default, chosen once OUT's
// place is known.
struct RenderOptions {
  std::string input, output, logPath;
  bool showLog = false;
  FrameRenderer::Options frame{iosurface::kPixelFormat64RGBAHalf, 0, 0, 1,
                               metal::kDefaultRegistryID};
};

// Each command's own values. CommandLine.cpp declares each command's name, description and
// options (bound to these fields) once; the help is generated from those declarations.
struct ParamsCommand {};
struct StateCommand {
  fxplug::CMTime time = fxplug::CMTimeMake(0, 90000);
};
struct PropertiesCommand {};
struct ViewCommand {
  std::uint32_t parameterID = 0;
  std::string pngPath;  // empty: no picture
};
struct PressCommand {
  std::uint32_t parameterID = 0;
  double waitSeconds = 0;
};
using RenderCommand = RenderOptions;

// Every command, in the order the help lists them. A command is added here, declared in
// CommandLine.cpp and run by its run() overload in Commands.h; the compiler asks for the last two.
using Command = std::variant<ParamsCommand, StateCommand, PropertiesCommand, ViewCommand,
                             PressCommand, RenderCommand>;

// A command line, parsed and checked: every value is one its command accepts.
struct CommandLine {
  std::string bundlePath;  // empty: the bundle beside the program
  // --param ID=VALUE in the order given (state, render); the values are checked by the effect.
  std::vector<std::pair<std::uint32_t, std::string>> params;
  Command command;
};

// --help or -h was given: the program's help, or its command's when it came after the
// command's name.
struct HelpRequest {
  std::string text;
};

// What a command line asks for: a command, or the help.
using Parsed = std::variant<CommandLine, HelpRequest>;

// The help of `command` ("" the program's), as --help prints it; every line within 80 columns.
std::string help(const std::string& command = {});

// The name a command is given on the command line.
std::string commandName(const Command& command);

// What the parser is declared with, spelled as the help spells it: the program's own options
// (first, without a name), then each command in Command's order. Lets tests hold the help to it.
struct DeclaredOption {
  std::string spelling, description;
  bool positional = false;
};
struct DeclaredCommand {
  std::string name, description;
  std::vector<DeclaredOption> options;
};
std::vector<DeclaredCommand> declaredCommands();

// Parses the arguments after the program's name, the way CLI11 reads a line: a command's
// options after its name (--bundle and --help anywhere), "--name=value" as well as
// "--name value", and "--" ending the options, so that every later argument is a name (ID,
// IN, OUT). A refused line is bad usage: status 2, pointing to the help of the command it
// names, if any.
Outcome<Parsed> parseCommandLine(const std::vector<std::string>& args);

}  // namespace host::cli
