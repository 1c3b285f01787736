#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include "host/ImageFile.h"

namespace host::cli {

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

// "WxH" with both sides from 1 to kMaxFrameSide: width and height.
std::optional<std::pair<int, int>> parseTileSize(const std::string& text) {
  auto x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  char* end = nullptr;
  std::string w = text.substr(0, x), h = text.substr(x + 1);
  long pw = std::strtol(w.c_str(), &end, 10);
  if (w.empty() || *end || pw < 1 || pw > kMaxFrameSide) return std::nullopt;
  long ph = std::strtol(h.c_str(), &end, 10);
  if (h.empty() || *end || ph < 1 || ph > kMaxFrameSide) return std::nullopt;
  return std::pair{static_cast<int>(pw), static_cast<int>(ph)};
}

// The number of threads in words, as the refusal says it.
std::string countInWords(int count) {
  static constexpr std::array<const char*, 10> kWords{"no",   "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};
  return count >= 0 && count < static_cast<int>(kWords.size()) ? kWords[count]
                                                               : std::to_string(count);
}

const std::string kThreadsRefusal =
    "--threads needs a number from 1 to " + std::to_string(kMaxRenderThreads) +
    ": the effect lends at most " + countInWords(kMaxRenderThreads) + " command queues per GPU.";
const std::string kMaxFrameSideText = std::to_string(kMaxFrameSide);

std::string unexpected(const std::string& arg) { return "unexpected argument \"" + arg + "\"."; }

// A line refused: bad usage, shown with the usage.
Refusal badUsage(std::string message) { return {2, std::move(message), true}; }

// --- The help, laid out from the declarations ---------------------------------------------

// Where descriptions start in the help, and how wide its lines run.
constexpr std::size_t kDescriptionColumn = 30;
constexpr std::size_t kLineWidth = 96;

// `words` joined by blanks, a line broken before a word that would pass `width`; later lines
// start with `indent`.
std::string wrapped(const std::vector<std::string>& words, std::size_t width,
                    const std::string& indent = {}) {
  std::string out, line;
  for (const auto& word : words) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    }
    line += (line.empty() || line == indent ? "" : " ") + word;
  }
  return out + line;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// "  HEAD                        description", the description wrapped in its column.
std::string entry(const std::string& head, const std::string& description) {
  const std::string pad(kDescriptionColumn, ' ');
  std::string out =
      head + (head.size() + 1 >= kDescriptionColumn ? "\n" + pad : pad.substr(head.size()));
  for (char c : wrapped(wordsOf(description), kLineWidth - kDescriptionColumn))
    out += c == '\n' ? "\n" + pad : std::string(1, c);
  return out + "\n";
}

// Every value option is declared with its syntax; a flag has none.
bool takesValue(const CLI::Option& option) { return !option.get_type_name().empty(); }

bool listed(const CLI::Option* option) { return !option->get_group().empty(); }

// An option as the help spells it: "--tile WxH", "-h,--help", "IN".
std::string spelled(const CLI::Option& option) {
  if (option.get_positional()) return option.get_name();
  std::string name = option.get_name(false, true);
  return option.get_type_name().empty() ? name : name + " " + option.get_type_name();
}

// "render IN OUT [--param ID=VALUE]... [--format F] ...", wrapped.
std::string synopsis(const CLI::App& command) {
  std::vector<std::string> words{command.get_name()};
  for (const CLI::Option* option : command.get_options(listed)) {
    if (option->get_positional()) {
      words.push_back(spelled(*option));
    } else {
      bool repeats = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
      words.push_back("[" + spelled(*option) + "]" + (repeats ? "..." : ""));
    }
  }
  return wrapped(words, kLineWidth - 2, std::string(command.get_name().size() + 1, ' '));
}

// The program's usage, its description, every command with its options, the program's options
// and the footer; nothing in it is written apart from what the parser is declared with.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::ostringstream out;
    out << "Usage: " << app->get_name();
    for (const CLI::Option* option : app->get_options(listed))
      if (takesValue(*option)) out << " [" << spelled(*option) << "]";
    out << " COMMAND [OPTIONS] [--] [ARGUMENTS]\n\n"
        << wrapped(wordsOf(app->get_description()), kLineWidth) << "\n\nCommands:\n";
    for (const CLI::App* command : app->get_subcommands({})) {
      out << entry("  " + synopsis(*command), command->get_description());
      for (const CLI::Option* option : command->get_options(listed))
        out << entry("    " + spelled(*option), option->get_description());
    }
    out << "\nOptions:\n";
    for (const CLI::Option* option : app->get_options(listed))
      out << entry("  " + spelled(*option), option->get_description());
    out << entry("  --",
                 "ends the options: later arguments are names, even those that begin "
                 "with \"-\"")
        << "\n"
        << app->get_footer();
    return out.str();
  }
};

// --- The declarations ----------------------------------------------------------------------

template <class Variant>
struct AlternativesOf;
template <class... C>
struct AlternativesOf<std::variant<C...>> {
  using Tuple = std::tuple<C...>;
};
constexpr std::size_t kCommands = std::variant_size_v<Command>;

// The program, its commands and their options, declared once and bound to a command line
// being filled: CLI11 walks the arguments, each option's callback takes its value or refuses it
// with the message that option gives. One instance parses one command line.
class Declarations {
 public:
  Declarations() {
    app_.formatter(std::make_shared<HelpFormatter>());
    app_.set_help_flag();  // our own below, so that it prints the whole help from any command
    app_.require_subcommand(0, 1);
    app_.footer(
        "Displayed names follow the user's language (LC_ALL, else LC_MESSAGES, else LANG).\n"
        "Exit status: 0 success, 1 the service or the effect failed, 2 bad usage. SIGINT,\n"
        "SIGTERM, SIGHUP, SIGQUIT and SIGPIPE stop the work and the service, and the host then\n"
        "ends by that signal (a shell shows 130, 143, 129, 131 or 141).\n");
    value(app_, "--bundle", "PATH", "the service bundle to start", "--bundle needs a path.",
          [this](const std::string& path) { return line_.bundlePath = path, true; });
    app_.add_flag_callback(
            "-h,--help", [] { throw CLI::CallForHelp(); }, "this text")
        ->trigger_on_parse();
    [this]<std::size_t... I>(std::index_sequence<I...>) {
      ((commands_[I] = declare(std::get<I>(values_))), ...);
    }
    (std::make_index_sequence<kCommands>{});
    for (CLI::App* command : commands_) refuseStrays(*command);
  }

  // `wholeLine` false reads a line's beginning: only a fault found in it is told.
  Outcome<Parsed> parse(std::vector<std::string> args, bool wholeLine = true) {
    // Forms CLI11 reads that the program has always refused: "--name=value", and a lone "-",
    // a "-5" or a "-hX" among the options. The first of them is told, unless a fault or --help
    // comes before it.
    if (auto at = foreignForm(args)) {
      auto before = Declarations().parse({args.begin(), args.begin() + long(*at)}, false);
      if (!before || std::holds_alternative<HelpRequest>(*before)) return before;
      return badUsage(unexpected(args[*at]));
    }
    const std::string last = args.empty() ? std::string() : args.back();
    // Refused as the command without its ID, unless a fault or --help comes before.
    if (auto upToTheCommand = beforeTheCommand(args))
      return Declarations().parse(std::move(*upToTheCommand));
    std::reverse(args.begin(), args.end());  // CLI11 takes its arguments from the back
    try {
      app_.parse(args);
    } catch (const CLI::CallForHelp&) {
      return Parsed{HelpRequest{}};
    } catch (const CLI::ValidationError& refused) {
      return badUsage(refused.what());
    } catch (const CLI::ArgumentMismatch& refused) {
      // An option at the end of the line, without its value.
      auto refusal = refusals_.find(last.substr(0, last.find('=')));
      return badUsage(refusal != refusals_.end() ? refusal->second : refused.what());
    } catch (const CLI::ExtrasError&) {
      // The first "--" among them is the one that ended the options; a later one is a name.
      auto extras = app_.remaining();
      if (auto mark = std::find(extras.begin(), extras.end(), "--"); mark != extras.end())
        extras.erase(mark);
      return badUsage(unexpected(extras.empty() ? "--" : extras.front()));
    } catch (const CLI::ParseError& refused) {
      return badUsage(refused.what());
    }
    if (stray_) return badUsage(unexpected(*stray_));
    if (!wholeLine) return Parsed{CommandLine{}};
    for (std::size_t i = 0; i < kCommands; ++i) {
      if (!commands_[i]->parsed()) continue;
      for (const auto& [command, name, refusal] : positionals_)
        if (command == commands_[i] && name->count() == 0) return badUsage(refusal);
      line_.command = chosen(i);
      return Parsed{line_};
    }
    return badUsage("no command given.");
  }

  std::string help() const { return app_.help(); }

  std::vector<DeclaredCommand> declared() const {
    std::vector<const CLI::App*> apps{&app_};
    apps.insert(apps.end(), commands_.begin(), commands_.end());
    std::vector<DeclaredCommand> declared;
    for (const CLI::App* app : apps) {
      DeclaredCommand& command = declared.emplace_back();
      if (app != &app_)
        command.name = app->get_name(), command.description = app->get_description();
      for (const CLI::Option* option : app->get_options(listed))
        command.options.push_back(
            {spelled(*option), option->get_description(), option->get_positional()});
    }
    return declared;
  }

 private:
  // Where the first argument of a form foreign to the program stands among the options, if
  // one does: an option's value is never one, and "--" ends the options.
  std::optional<std::size_t> foreignForm(const std::vector<std::string>& args) const {
    bool named = false;  // the command's name has come
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "--") break;
      if (!named && !arg.starts_with("-")) {
        named = true;
        const CLI::App* command = commandNamed(arg);
        if (command && idFollowsName_.count(command)) ++i;  // its parameter ID
      } else if (refusals_.count(arg)) {
        ++i;  // its value
      } else if (arg.starts_with("--") ? arg.find('=') != std::string::npos
                                       : arg.starts_with("-") && arg != "-h") {
        return i;
      }
    }
    return std::nullopt;
  }

  // Readies the arguments for CLI11 where its walk differs from the program's, up to the
  // command's name: CLI11 ends the options at a "--" before the name only up to the name, while
  // the same "--" just after the name ends them for the whole line. Returns the refusal when
  // the command takes its parameter ID right after its name and an option stands there.
  std::optional<std::vector<std::string>> beforeTheCommand(std::vector<std::string>& args) const {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--") {
        if (i + 1 < args.size() && commandNamed(args[i + 1])) std::swap(args[i], args[i + 1]);
        return std::nullopt;
      }
      if (args[i].empty() || args[i][0] != '-') {
        const CLI::App* command = commandNamed(args[i]);
        if (command && idFollowsName_.count(command) && i + 1 < args.size() &&
            args[i + 1].starts_with("-"))
          return std::vector<std::string>(args.begin(), args.begin() + i + 1);
        return std::nullopt;
      }
      const CLI::Option* option = app_.get_option_no_throw(args[i]);
      if (option && takesValue(*option)) ++i;  // its value
    }
    return std::nullopt;
  }

  const CLI::App* commandNamed(const std::string& name) const {
    for (const CLI::App* command : commands_)
      if (command->get_name() == name) return command;
    return nullptr;
  }

  CLI::App* command(const std::string& name, const std::string& description) {
    CLI::App* command = app_.add_subcommand(name, description);
    command->fallthrough();  // --bundle and --help after the command's name
    return command;
  }

  // Declares an option with one value, the last given counting (--param keeps each, in order).
  // `read` takes the value; false refuses it with `refusal`, also the refusal for an option at
  // the end of the line.
  CLI::Option* value(CLI::App& command, const std::string& name, const std::string& syntax,
                     const std::string& description, const std::string& refusal,
                     std::function<bool(const std::string&)> read) {
    refusals_[name] = refusal;
    return command
        .add_option_function<std::string>(
            name,
            [read, refusal](const std::string& text) {
              if (!read(text)) throw CLI::ValidationError(refusal);
            },
            description)
        ->type_name(syntax)
        ->trigger_on_parse()  // in the order given, so that the first refusal is the one told
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // Declares a name the command takes in place (ID, IN, OUT); `refusal` when it is missing or
  // `read` refuses it.
  void name(CLI::App& command, const std::string& name, const std::string& description,
            const std::string& refusal, std::function<bool(const std::string&)> read) {
    positionals_.emplace_back(&command,
                              command.add_option_function<std::string>(
                                  name,
                                  [read, refusal](const std::string& text) {
                                    if (!read(text)) throw CLI::ValidationError(refusal);
                                  },
                                  description),
                              refusal);
  }

  void parameterValues(CLI::App& command) {
    value(command, "--param", "ID=VALUE",
          "sets parameter ID, in the order given; parameters not given keep their defaults. "
          "VALUE is true/false for a toggle, an entry index or entry text (in either of the "
          "effect's languages) for a popup, a number for a slider",
          "--param needs ID=VALUE.",
          [this](const std::string& assignment) {
            auto equals = assignment.find('=');
            if (equals == std::string::npos) return false;
            std::string id = assignment.substr(0, equals);
            auto parsed = parseParameterID(id);
            if (!parsed) throw CLI::ValidationError("\"" + id + "\" is not a parameter ID.");
            line_.params.emplace_back(*parsed, assignment.substr(equals + 1));
            return true;
          })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }

  // A parameter ID right after the command's name.
  void parameterID(CLI::App& command, std::uint32_t& id, const std::string& description) {
    idFollowsName_.insert(&command);
    name(command, "ID", description, command.get_name() + " needs a parameter ID.",
         [&id](const std::string& text) {
           auto parsed = parseParameterID(text);
           if (parsed) id = *parsed;
           return parsed.has_value();
         });
  }

  // Each command, as it is declared: its name, what it does, its options.
  CLI::App* declare(ParamsCommand&) {
    return command("params",
                   "the parameter list in registration order: ID, kind, displayed name, "
                   "default, parameter and slider ranges, delta, flags, menu entries and "
                   "button actions");
  }

  CLI::App* declare(StateCommand& state) {
    CLI::App* c = command("state",
                          "the 288-byte plug-in state as hex, 16 bytes a line after the decimal "
                          "offset of the line's first byte");
    parameterValues(*c);
    value(*c, "--time", "T",
          "the time: seconds (\"1.5\") or value/timescale (\"90/60\"); 0 by default",
          "--time needs seconds (1.5) or value/timescale (90/60).",
          [&state](const std::string& text) {
            auto time = parseTime(text);
            if (time) state.time = *time;
            return time.has_value();
          });
    return c;
  }

  CLI::App* declare(PropertiesCommand&) { return command("properties", "the effect's properties"); }

  CLI::App* declare(ViewCommand& view) {
    CLI::App* c = command("view",
                          "the custom parameter's view as the effect makes it: class, frame (x y "
                          "width height) and texts of the view and of each subview, indented by "
                          "depth");
    parameterID(*c, view.parameterID, "the custom parameter's ID");
    value(*c, "--png", "FILE", "also its picture, drawn offscreen", "--png needs a file.",
          [&view](const std::string& path) { return view.pngPath = path, !path.empty(); });
    return c;
  }

  CLI::App* declare(PressCommand& press) {
    CLI::App* c = command("press", "works the push button ID (its registered action)");
    parameterID(*c, press.parameterID, "the push button's ID");
    value(*c, "--wait", "SECONDS",
          "the service keeps running that long (0 to 3600), so that work the action started "
          "(an update check and its alert) can finish",
          "--wait needs seconds from 0 to 3600.", [&press](const std::string& text) {
            char* end = nullptr;
            double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end || !(seconds >= 0 && seconds <= 3600)) return false;
            return press.waitSeconds = seconds, true;
          });
    return c;
  }

  CLI::App* declare(RenderCommand& render) {
    CLI::App* c = command("render",
                          "keys IN into OUT through the service, tile by tile. The output keeps "
                          "alpha, written as straight alpha in IN's bit depth");
    name(*c, "IN",
         "a PNG file (8 or 16 bit), or a folder: every .png in it (any case of the extension) "
         "that is not hidden, in name order, is one frame of a sequence (1/24 s apart, so the "
         "effect's state "
         "carries from frame to frame)",
         "render needs IN and OUT.",
         [&render](const std::string& path) { return render.input = path, !path.empty(); });
    name(*c, "OUT",
         "a PNG file, or the folder a sequence's frames go to, each under its own name; OUT's "
         "missing folders are made",
         "render needs IN and OUT.",
         [&render](const std::string& path) { return render.output = path, !path.empty(); });
    parameterValues(*c);
    value(*c, "--format", "F", "the surface format: bgra8, rgba16f (default) or rgba32f",
          "--format needs bgra8, rgba16f or rgba32f.", [&render](const std::string& name) {
            auto format = surfaceFormatNamed(name);
            if (format) render.frame.pixelFormat = *format;
            return format.has_value();
          });
    value(*c, "--tile", "WxH",
          "tiles of W by H pixels, each from 1 to " + kMaxFrameSideText +
              " (the whole frame by default)",
          "--tile needs WxH, each from 1 to " + kMaxFrameSideText + ".",
          [&render](const std::string& text) {
            auto size = parseTileSize(text);
            if (size) std::tie(render.frame.tileWidth, render.frame.tileHeight) = *size;
            return size.has_value();
          });
    value(*c, "--threads", "N",
          "draws tiles from N threads at once (1 to " + std::to_string(kMaxRenderThreads) +
              ", default 1: the effect lends at most " + countInWords(kMaxRenderThreads) +
              " command queues per GPU)",
          kThreadsRefusal, [&render](const std::string& text) {
            char* end = nullptr;
            long threads = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || threads < 1 || threads > kMaxRenderThreads) return false;
            return render.frame.threads = static_cast<int>(threads), true;
          });
    value(*c, "--log", "FILE",
          "the service's per-tile diagnostics and log messages go to FILE, appended (default "
          "mattora-render.log beside OUT)",
          "--log needs a file.",
          [&render](const std::string& path) { return render.logPath = path, !path.empty(); });
    c->add_flag("--show-log", render.showLog, "prints the diagnostics and log messages instead");
    return c;
  }

  // Names past the command's own are refused, once every unexpected option (and the value
  // after it) has been. Kept by the command, so that after "--" every later argument stays a
  // name: CLI11 would otherwise hand the rest of the line back to the program's options.
  void refuseStrays(CLI::App& command) {
    command
        .add_option_function<std::vector<std::string>>(
            "strays", [this](const std::vector<std::string>& strays) { stray_ = strays.front(); })
        ->expected(1, CLI::detail::expected_max_vector_size)
        ->allow_extra_args()
        ->group("");  // not listed in the help
  }

  Command chosen(std::size_t index) {
    Command command;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (command.emplace<I>(std::move(std::get<I>(values_))), true) : false) || ...);
    }
    (std::make_index_sequence<kCommands>{});
    return command;
  }

  CLI::App app_{
      "Starts the Mattora effect service (Mattora-XPC-Service.xpc beside this program, or "
      "PATH), creates one instance of the effect and prints what it reports.",
      "mattora-host"};
  CommandLine line_;
  AlternativesOf<Command>::Tuple values_;
  std::array<CLI::App*, kCommands> commands_{};
  std::map<std::string, std::string> refusals_;  // by option name
  std::set<const CLI::App*> idFollowsName_;
  std::optional<std::string> stray_;
  std::vector<std::tuple<const CLI::App*, const CLI::Option*, std::string>> positionals_;
};

}  // namespace

std::string usage() { return Declarations().help(); }

std::vector<DeclaredCommand> declaredCommands() { return Declarations().declared(); }

Outcome<Parsed> parseCommandLine(const std::vector<std::string>& args) {
  return Declarations().parse(args);
}

}  // namespace host::cli
