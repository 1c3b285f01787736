#include "CommandLine.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace host::cli {

const char* const kUsage =
    R"(Usage: mattora-host [--bundle PATH] COMMAND [OPTIONS] [--] [ARGUMENTS]

Starts the Mattora effect service (Mattora-XPC-Service.xpc beside this program, or PATH),
creates one instance of the effect and prints what it reports.

Commands:
  params                      the parameter list in registration order: ID, kind, displayed
                              name, default, parameter and slider ranges, delta, flags, menu
                              entries and button actions
  state [--param ID=VALUE]... [--time T]
                              the 288-byte plug-in state as hex, 16 bytes a line after the
                              decimal offset of the line's first byte. VALUE is true/false for
                              a toggle, an entry index or entry text (in either of the
                              effect's languages) for a popup, a number for a slider; T is
                              seconds ("1.5") or value/timescale ("90/60").
                              Parameters not given keep their defaults; T defaults to 0.
  properties                  the effect's properties
  view ID [--png FILE]        the custom parameter's view as the effect makes it: class, frame
                              (x y width height) and texts of the view and of each subview,
                              indented by depth; with --png, also its picture, drawn offscreen
  press ID [--wait SECONDS]   works the push button ID (its registered action). With --wait,
                              the service keeps running that long, so that work the action
                              started (an update check and its alert) can finish

  render IN OUT [--param ID=VALUE]... [--format F] [--tile WxH] [--threads N]
         [--log FILE] [--show-log]
                              keys IN into OUT through the service, tile by tile. IN and OUT
                              are PNG files (8 or 16 bit), or folders: every .png in IN (any
                              case of the extension), in name order, is one frame of a
                              sequence (1/24 s apart, so the effect's state carries from frame
                              to frame) and goes to OUT under its own name. OUT's missing
                              folders are made. F is the surface format: bgra8, rgba16f
                              (default) or rgba32f. Tiles are WxH pixels (the whole frame by
                              default), drawn from N threads at once (1 to 5, default 1: the
                              effect lends at most five command queues per GPU). The output
                              keeps alpha, written as straight alpha in IN's bit depth. The
                              service's per-tile diagnostics and log messages go to FILE
                              (default mattora-render.log beside OUT), appended;
                              --show-log prints them instead

Options:
  --bundle PATH               the service bundle to start
  --help                      this text
  --                          ends the options: later arguments are names, even those that
                              begin with "-"

Displayed names follow the user's language (LANG, LC_ALL, LC_MESSAGES).
Exit status: 0 success, 1 the service or the effect failed, 2 bad usage, 128 + the signal's
number after SIGINT, SIGTERM or SIGHUP (130, 143, 129), which stop the work and the service.
)";

namespace {

// "1.5" (seconds) or "90/60" (value/timescale).
std::optional<fxplug::CMTime> parseTime(const std::string& text) {
  char* end = nullptr;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string value = text.substr(0, slash), scale = text.substr(slash + 1);
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end) return std::nullopt;
    long long s = std::strtoll(scale.c_str(), &end, 10);
    if (scale.empty() || *end || s <= 0 || s > INT32_MAX) return std::nullopt;
    return fxplug::CMTimeMake(v, static_cast<std::int32_t>(s));
  }
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !std::isfinite(seconds) || std::fabs(seconds) > 1e9)
    return std::nullopt;
  constexpr std::int32_t kTimescale = 90000;
  return fxplug::CMTimeMake(std::llround(seconds * kTimescale), kTimescale);
}

// A parameter ID given on the command line.
std::optional<std::uint32_t> parseParameterID(const std::string& text) {
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end || parsed > UINT32_MAX || text[0] == '-') return std::nullopt;
  return static_cast<std::uint32_t>(parsed);
}

// "WxH" with both sides from 1 to 16384.
bool parseTileSize(const std::string& text, int& width, int& height) {
  auto x = text.find('x');
  if (x == std::string::npos) return false;
  char* end = nullptr;
  std::string w = text.substr(0, x), h = text.substr(x + 1);
  long pw = std::strtol(w.c_str(), &end, 10);
  if (w.empty() || *end || pw < 1 || pw > 16384) return false;
  long ph = std::strtol(h.c_str(), &end, 10);
  if (h.empty() || *end || ph < 1 || ph > 16384) return false;
  width = static_cast<int>(pw), height = static_cast<int>(ph);
  return true;
}

std::optional<Command> commandNamed(const std::string& name) {
  if (name == "params") return Command::Params;
  if (name == "state") return Command::State;
  if (name == "properties") return Command::Properties;
  if (name == "view") return Command::View;
  if (name == "press") return Command::Press;
  if (name == "render") return Command::Render;
  return std::nullopt;
}

// Walks the arguments once, in order; the first refusal ends the walk.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  std::variant<CommandLine, UsageError> parse() {
    for (i_ = 0; i_ < args_.size(); ++i_) {
      const std::string& arg = args_[i_];
      std::optional<UsageError> refused;
      if (!optionsEnded_ && arg == "--") {
        optionsEnded_ = true;
      } else if (!optionsEnded_ && (arg == "--help" || arg == "-h")) {
        return CommandLine{};
      } else if (optionsEnded_ || arg.empty() || arg[0] != '-') {
        refused = positional(arg);
      } else {
        refused = option(arg);
      }
      if (refused) return *refused;
    }
    if (!hasCommand_) return UsageError{"no command given."};
    if (line_.command == Command::Render &&
        (line_.render.input.empty() || line_.render.output.empty()))
      return UsageError{"render needs IN and OUT."};
    return line_;
  }

 private:
  // The argument after the current one, taken; none at the end.
  std::optional<std::string> next() {
    if (i_ + 1 >= args_.size()) return std::nullopt;
    return args_[++i_];
  }
  bool is(Command command) const { return hasCommand_ && line_.command == command; }
  static UsageError unexpected(const std::string& arg) {
    return UsageError{"unexpected argument \"" + arg + "\"."};
  }

  // A command name, or IN and OUT of a render.
  std::optional<UsageError> positional(const std::string& arg) {
    if (!hasCommand_) {
      auto command = commandNamed(arg);
      if (!command) return unexpected(arg);
      hasCommand_ = true;
      line_.command = *command;
      if (*command == Command::View || *command == Command::Press) {
        auto text = next();
        auto id = text ? parseParameterID(*text) : std::nullopt;
        if (!id) return UsageError{arg + " needs a parameter ID."};
        line_.parameterID = *id;
      }
      return std::nullopt;
    }
    RenderOptions& render = line_.render;
    if (is(Command::Render) && render.input.empty()) {
      render.input = arg;
    } else if (is(Command::Render) && render.output.empty()) {
      render.output = arg;
    } else {
      return unexpected(arg);
    }
    return std::nullopt;
  }

  std::optional<UsageError> option(const std::string& arg) {
    RenderOptions& render = line_.render;
    if (arg == "--bundle") {
      auto path = next();
      if (!path) return UsageError{"--bundle needs a path."};
      line_.bundlePath = *path;
    } else if (arg == "--format" && is(Command::Render)) {
      auto name = next();
      auto format = name ? surfaceFormatNamed(*name) : std::nullopt;
      if (!format) return UsageError{"--format needs bgra8, rgba16f or rgba32f."};
      render.frame.pixelFormat = *format;
    } else if (arg == "--tile" && is(Command::Render)) {
      auto text = next();
      if (!text || !parseTileSize(*text, render.frame.tileWidth, render.frame.tileHeight))
        return UsageError{"--tile needs WxH, each from 1 to 16384."};
    } else if (arg == "--threads" && is(Command::Render)) {
      auto text = next();
      char* end = nullptr;
      long threads = text ? std::strtol(text->c_str(), &end, 10) : 0;
      if (!text || text->empty() || *end || threads < 1 || threads > kMaxRenderThreads)
        return UsageError{
            "--threads needs a number from 1 to 5: the effect lends at most five command queues "
            "per GPU."};
      render.frame.threads = static_cast<int>(threads);
    } else if (arg == "--log" && is(Command::Render)) {
      auto path = next();
      if (!path || path->empty()) return UsageError{"--log needs a file."};
      render.logPath = *path;
    } else if (arg == "--show-log" && is(Command::Render)) {
      render.showLog = true;
    } else if (arg == "--param" && (is(Command::State) || is(Command::Render))) {
      auto assignment = next();
      auto equals = assignment ? assignment->find('=') : std::string::npos;
      if (equals == std::string::npos) return UsageError{"--param needs ID=VALUE."};
      std::string id = assignment->substr(0, equals);
      auto parsed = parseParameterID(id);
      if (!parsed) return UsageError{"\"" + id + "\" is not a parameter ID."};
      line_.params.emplace_back(*parsed, assignment->substr(equals + 1));
    } else if (arg == "--time" && is(Command::State)) {
      auto text = next();
      auto time = text ? parseTime(*text) : std::nullopt;
      if (!time) return UsageError{"--time needs seconds (1.5) or value/timescale (90/60)."};
      line_.time = *time;
    } else if (arg == "--png" && is(Command::View)) {
      auto path = next();
      if (!path || path->empty()) return UsageError{"--png needs a file."};
      line_.pngPath = *path;
    } else if (arg == "--wait" && is(Command::Press)) {
      auto text = next();
      char* end = nullptr;
      double seconds = text ? std::strtod(text->c_str(), &end) : -1;
      if (!text || text->empty() || *end || !(seconds >= 0 && seconds <= 3600))
        return UsageError{"--wait needs seconds from 0 to 3600."};
      line_.waitSeconds = seconds;
    } else {
      return unexpected(arg);
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::size_t i_ = 0;
  bool optionsEnded_ = false;
  bool hasCommand_ = false;
  CommandLine line_;
};

}  // namespace

std::variant<CommandLine, UsageError> parseCommandLine(const std::vector<std::string>& args) {
  return Parser(args).parse();
}

}  // namespace host::cli
