/*
 * Turns the arguments after the program's name into a checked CommandLine or a help request, using
 * CLI11. Each public function builds a fresh Declarations, which declares --bundle on the program
 * and one subcommand per Command alternative; each option's callback parses its text into line_ or
 * into that command's element of values_, or throws a ValidationError. After CLI11 has walked the
 * arguments, the one command it parsed has its filled value moved into the Command variant.
 * HelpFormatter lays out the help with descriptions from column 30 within 80 columns, and
 * declared() reports the same declarations so tests can check the help against them.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <tuple>

#include "host/ImageFile.h"

namespace host::cli {

namespace {

// "1.5" (seconds) or "90/60" (value/timescale).
std::optional<fxplug::CMTime> parseTime(const std::string& text) {
  // Both forms reject trailing text. "90/60" gives value 90 at timescale 60; "1.5" gives
  // llround(1.5 * 90000) = 135000 at timescale 90000. `end` is shared by every conversion below.
  char* end = nullptr;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string value = text.substr(0, slash), scale = text.substr(slash + 1);
    long long v = std::strtoll(value.c_str(), &end, 10);
    // strtoll on an empty string leaves `end` on the terminator, so emptiness has to be tested on
    // its own.
    if (value.empty() || *end) return std::nullopt;
    long long s = std::strtoll(scale.c_str(), &end, 10);
    // The timescale must be positive and fit int32_t, so "1/0" and "1/-5" are refused.
    if (scale.empty() || *end || s <= 0 || s > INT32_MAX) return std::nullopt;
    return fxplug::CMTimeMake(v, static_cast<std::int32_t>(s));
  }
  double seconds = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", which isfinite refuses. Capping at 1e9 seconds keeps the
  // product with 90000 near 9e13, well inside llround's range.
  if (text.empty() || *end || !std::isfinite(seconds) || std::fabs(seconds) > 1e9)
    return std::nullopt;
  constexpr std::int32_t kTimescale = 90000;
  return fxplug::CMTimeMake(std::llround(seconds * kTimescale), kTimescale);
}

// A parameter ID given on the command line.
std::optional<std::uint32_t> parseParameterID(const std::string& text) {
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
  // strtoul accepts a leading minus and wraps it, so "-1" would otherwise come back as a huge
  // number. The UINT32_MAX test matters where unsigned long is 64 bits.
  if (text.empty() || *end || parsed > UINT32_MAX || text[0] == '-') return std::nullopt;
  return static_cast<std::uint32_t>(parsed);
}

// "WxH" with both sides from 1 to kMaxFrameSide: width and height.
std::optional<std::pair<int, int>> parseTileSize(const std::string& text) {
  // The text is split at the first 'x', so "64x32" gives (64, 32). "0x10" splits into "0" and "10"
  // and is refused because 0 is below 1.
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
  // 0 to 9 come out as words and anything else as digits, so kMaxRenderThreads = 5 reads "five".
  static constexpr std::array<const char*, 10> kWords{"no",   "one", "two",   "three", "four",
                                                      "five", "six", "seven", "eight", "nine"};
  return count >= 0 && count < static_cast<int>(kWords.size()) ? kWords[count]
                                                               : std::to_string(count);
}

// Built during static initialization from the header's constant, so it always quotes the same
// limit that the --threads check enforces.
const std::string kThreadsRefusal =
    "--threads needs a number from 1 to " + std::to_string(kMaxRenderThreads) +
    ": the effect lends at most " + countInWords(kMaxRenderThreads) + " command queues per GPU.";
const std::string kMaxFrameSideText = std::to_string(kMaxFrameSide);

// --- The help -----------------------------------------------------------------------------

// Where descriptions start in the help, and how wide its lines run.
constexpr std::size_t kDescriptionColumn = 30;
// kLineWidth is the width passed to wrapped(), and entry() pads to kDescriptionColumn.
constexpr std::size_t kLineWidth = 80;

// `text`'s words, every line starting with `indent` and broken before a word that would pass
// `width`.
std::string wrapped(const std::string& text, std::size_t width, const std::string& indent = {}) {
  // Words are split on any whitespace, so runs of blanks and newlines in a description collapse to
  // single spaces.
  std::istringstream words(text);
  std::string out, line = indent;
  for (std::string word; words >> word;) {
    // A break happens only when the line already holds a word past the indent, so a word longer
    // than the width still gets a line of its own and is never split. Empty text returns just the
    // indent.
    if (line.size() > indent.size() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = indent;
    }
    // The first word after the indent takes no leading blank.
    line += (line.size() > indent.size() ? " " : "") + word;
  }
  return out + line;
}

// "  HEAD                        description", the description wrapped in its column.
std::string entry(const std::string& head, const std::string& description) {
  // Every body line starts with 30 blanks. A head shorter than 29 characters overwrites the first
  // blanks of the first line, which leaves at least one blank before the description. For example,
  // a 15-character head keeps body characters from index 15 onward.
  const std::string pad(kDescriptionColumn, ' ');
  const std::string body = wrapped(description, kLineWidth, pad);
  // A head too long for the column goes on its own line, with the description starting below it.
  if (head.size() + 1 >= kDescriptionColumn) return head + "\n" + body + "\n";
  return head + body.substr(head.size()) + "\n";
}

// CLI11's layout, with descriptions wrapped to the help's width.
class HelpFormatter : public CLI::Formatter {
 public:
  // The column width matches kDescriptionColumn, and CLI11's section labels are renamed.
  HelpFormatter() {
    column_width(kDescriptionColumn);
    label("SUBCOMMAND", "COMMAND");
    label("Positionals", "Arguments");
  }
  // The head is the option's names plus its type text, indented two blanks.
  std::string make_option(const CLI::Option* option, bool positional) const override {
    return entry("  " + make_option_name(option, positional) + make_option_opts(option),
                 option->get_description());
  }
  std::string make_subcommand(const CLI::App* command) const override {
    return entry("  " + command->get_name(), command->get_description());
  }
  // A name taken in place says only what it is.
  std::string make_option_opts(const CLI::Option* option) const override {
    // A positional option gets no type decoration after its name.
    return option->get_positional() ? std::string() : CLI::Formatter::make_option_opts(option);
  }
  // The usage line first, then what the program or command does.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    // The description is printed here, under the usage line and wrapped to 80 columns.
    // make_description then returns nothing so that it does not appear a second time.
    return CLI::Formatter::make_usage(app, std::move(name)) + "\n" +
           wrapped(app->get_description(), kLineWidth) + "\n";
  }
  std::string make_description(const CLI::App*) const override { return {}; }
};

// --- The declarations ----------------------------------------------------------------------

template <class Variant>
struct AlternativesOf;
// Maps Command's alternatives to a tuple of the same types in the same order, so values_ holds one
// default value per command at the variant's index.
template <class... C>
struct AlternativesOf<std::variant<C...>> {
  using Tuple = std::tuple<C...>;
};
// kCommands is the number of commands, which sizes commands_ and drives the index folds.
constexpr std::size_t kCommands = std::variant_size_v<Command>;

// kProgram is used in the command footers, in command help and as the CLI11 app's name.
constexpr const char* kProgram = "mattora-host";

// A value refused by the option that reads it: the message says what the option takes.
[[noreturn]] void refuse(const std::string& message) { throw CLI::ValidationError(message); }

// The program, its commands and their options, declared once and bound to a command line
// being filled: CLI11 walks the arguments and each option's callback reads its value into the
// line or refuses it. One instance parses one command line.
class Declarations {
 public:
  // require_subcommand(0, 1) allows at most one command. Zero is allowed so that the program's
  // --help works alone, and parse() reports a missing command itself.
  Declarations() {
    app_.formatter(std::make_shared<HelpFormatter>());
    app_.require_subcommand(0, 1);
    value(app_, "--bundle", "PATH", "the service bundle to start", [this](const std::string& path) {
      if (path.empty()) refuse("--bundle needs a path.");
      line_.bundlePath = path;
    });
    // For each index, overload resolution on the alternative's type picks the matching declare(),
    // and commands_[I] lines up with the variant. The callbacks keep references into values_,
    // which live as long as this object.
    [this]<std::size_t... I>(std::index_sequence<I...>) {
      ((commands_[I] = declare(std::get<I>(values_))), ...);
    }
    (std::make_index_sequence<kCommands>{});
    for (CLI::App* command : commands_) {
      // An option the command does not know is passed up to the program, so --bundle may come
      // after the command's name.
      command->fallthrough();  // --bundle after the command's name
      command->group("Commands");
      command->footer("Run '" + std::string(kProgram) +
                      " --help' for --bundle, the exit status and the signals.");
    }
    app_.footer(
        "\"--\" ends the options: later arguments are names, even those beginning with \"-\".\n"
        "Run 'mattora-host COMMAND --help' for a command's options.\n"
        "Displayed names follow the language of LC_ALL, else LC_MESSAGES, else LANG.\n"
        "Exit status: 0 success, 1 the service or the effect failed, 2 bad usage.\n"
        "SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE stop the work and the service, and\n"
        "the host then ends by that signal (a shell shows 130, 143, 129, 131 or 141).");
  }

  // The vector is taken by value because reversing it changes it.
  Outcome<Parsed> parse(std::vector<std::string> args) {
    std::reverse(args.begin(), args.end());  // CLI11 takes its arguments from the back
    try {
      app_.parse(args);
    } catch (const CLI::CallForHelp&) {
      return Parsed{HelpRequest{app_.help()}};
    } catch (const CLI::ExtrasError&) {
      // CLI11's message lists them last first; the first is the one told. CLI11 keeps the
      // "--" that ended the options among them.
      auto extras = app_.remaining(true);
      // With the "--" removed, the first leftover names the real offender; if "--" was the only
      // extra, the message names "--".
      if (auto mark = std::find(extras.begin(), extras.end(), "--"); mark != extras.end())
        extras.erase(mark);
      return badUsage("unexpected argument \"" + (extras.empty() ? "--" : extras.front()) + "\".");
    } catch (const CLI::ParseError& refused) {
      return badUsage(refused.what());
    }
    for (std::size_t i = 0; i < kCommands; ++i)
      if (commands_[i]->parsed()) return (line_.command = chosen(i), Parsed{std::move(line_)});
    return badUsage("no command given.");
  }

  // A line refused, pointing to the help of the command it names.
  Refusal badUsage(std::string message) const {
    // Status 2. The help pointed to is the parsed command's, or the program's ("") when no command
    // was reached.
    auto chosen = app_.get_subcommands();
    return {2, std::move(message), chosen.empty() ? "" : chosen.front()->get_name()};
  }

  // The help of the command named `name`, the program's for "" or a name of no command.
  std::string help(const std::string& name) const {
    // The program name is passed to help() so the usage line names it.
    for (const CLI::App* command : commands_)
      if (command->get_name() == name) return command->help(kProgram);
    return app_.help();
  }

  std::vector<DeclaredCommand> declared() const {
    // The program comes first, with no name or description, followed by the commands in variant
    // order; commandName relies on this order.
    std::vector<const CLI::App*> apps{&app_};
    apps.insert(apps.end(), commands_.begin(), commands_.end());
    std::vector<DeclaredCommand> declared;
    for (const CLI::App* app : apps) {
      DeclaredCommand& command = declared.emplace_back();
      if (app != &app_)
        command.name = app->get_name(), command.description = app->get_description();
      for (const CLI::Option* option : app->get_options()) {
        // The help option is left out of every entry.
        if (option == app->get_help_ptr()) continue;
        command.options.push_back(
            {option->get_name(false, true), option->get_description(), option->get_positional()});
      }
    }
    return declared;
  }

 private:
  // Declares an option with one value, the last given counting; `read` takes the value into
  // the line or refuses it.
  CLI::Option* value(CLI::App& command, const std::string& name, const std::string& syntax,
                     const std::string& description, std::function<void(const std::string&)> read) {
    // With TakeLast, a repeated option keeps only its last value, and the callback sees just that
    // value.
    return command.add_option_function<std::string>(name, std::move(read), description)
        ->type_name(syntax)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  // Declares a name the command takes in place (ID, IN, OUT).
  void name(CLI::App& command, const std::string& name, const std::string& description,
            std::function<void(const std::string&)> read) {
    // A name without a leading dash makes CLI11 treat it as positional, and required() makes it
    // mandatory.
    command.add_option_function<std::string>(name, std::move(read), description)->required();
  }

  void parameterValues(CLI::App& command) {
    command
        .add_option_function<std::vector<std::string>>(
            "--param",
            [this](const std::vector<std::string>& assignments) {
              // Each assignment is split at its first '=', so "7=a=b" sets parameter 7 to "a=b"
              // and "7=" sets it to empty text. Order and repeats are kept.
              for (const auto& assignment : assignments) {
                auto equals = assignment.find('=');
                if (equals == std::string::npos) refuse("--param needs ID=VALUE.");
                line_.params.emplace_back(parameterID(assignment.substr(0, equals)),
                                          assignment.substr(equals + 1));
              }
            },
            "sets parameter ID, in the order given; parameters not given keep their defaults. "
            "VALUE is true/false for a toggle, an entry index or entry text (in either of the "
            "effect's languages) for a popup, a number for a slider")
        ->type_name("ID=VALUE")
        ->allow_extra_args(false);  // one value each time, so that IN and OUT may follow
  }

  // Refused IDs throw, so an ID can be used only after it has been checked.
  static std::uint32_t parameterID(const std::string& text) {
    auto parsed = parseParameterID(text);
    if (!parsed) refuse("\"" + text + "\" is not a parameter ID.");
    return *parsed;
  }

  // Each command, as it is declared: its name, what it does, its options.
  CLI::App* declare(ParamsCommand&) {
    return app_.add_subcommand("params",
                               "the parameter list in registration order: ID, kind, displayed "
                               "name, default, parameter and slider ranges, delta, flags, menu "
                               "entries and button actions");
  }

  CLI::App* declare(StateCommand& state) {
    // The --time callback writes into this command's element of values_, which chosen() later
    // moves into the Command.
    CLI::App* c = app_.add_subcommand("state",
                                      "the 288-byte plug-in state as hex, 16 bytes a line after "
                                      "the decimal offset of the line's first byte");
    parameterValues(*c);
    value(*c, "--time", "T",
          "the time: seconds (\"1.5\") or value/timescale (\"90/60\"); 0 by default",
          [&state](const std::string& text) {
            auto time = parseTime(text);
            if (!time) refuse("--time needs seconds (1.5) or value/timescale (90/60).");
            state.time = *time;
          });
    return c;
  }

  CLI::App* declare(PropertiesCommand&) {
    return app_.add_subcommand("properties", "the effect's properties");
  }

  CLI::App* declare(ViewCommand& view) {
    CLI::App* c = app_.add_subcommand("view",
                                      "the custom parameter's view as the effect makes it: class, "
                                      "frame (x y width height) and texts of the view and of "
                                      "each subview, indented by depth");
    // Both the ID and --png write into the view command's element of values_.
    name(*c, "ID", "the custom parameter's ID",
         [&view](const std::string& text) { view.parameterID = parameterID(text); });
    value(*c, "--png", "FILE", "also its picture, drawn offscreen",
          [&view](const std::string& path) {
            if (path.empty()) refuse("--png needs a file.");
            view.pngPath = path;
          });
    return c;
  }

  CLI::App* declare(PressCommand& press) {
    CLI::App* c = app_.add_subcommand("press", "works the push button ID (its registered action)");
    name(*c, "ID", "the push button's ID",
         [&press](const std::string& text) { press.parameterID = parameterID(text); });
    value(*c, "--wait", "SECONDS",
          "the service keeps running that long (0 to 3600), so that work the action started "
          "(an update check and its alert) can finish",
          [&press](const std::string& text) {
            char* end = nullptr;
            double seconds = std::strtod(text.c_str(), &end);
            // Writing the test as !(a && b) also refuses NaN, because every comparison with NaN is
            // false. "inf" is refused by the upper bound.
            if (text.empty() || *end || !(seconds >= 0 && seconds <= 3600))
              refuse("--wait needs seconds from 0 to 3600.");
            press.waitSeconds = seconds;
          });
    return c;
  }

  CLI::App* declare(RenderCommand& render) {
    CLI::App* c = app_.add_subcommand("render",
                                      "keys IN into OUT through the service, tile by tile. The "
                                      "output keeps alpha, written as straight alpha in IN's bit "
                                      "depth");
    name(*c, "IN",
         "a PNG file (8 or 16 bit), or a folder: every .png in it (any case of the extension) "
         "that is not hidden, in name order, is one frame of a sequence (1/24 s apart, so the "
         "effect's state carries from frame to frame)",
         [&render](const std::string& path) {
           if (path.empty()) refuse("IN needs a file or a folder.");
           render.input = path;
         });
    name(*c, "OUT",
         "a PNG file, or the folder a sequence's frames go to, each under its own name; OUT's "
         "missing folders are made",
         [&render](const std::string& path) {
           if (path.empty()) refuse("OUT needs a file or a folder.");
           render.output = path;
         });
    parameterValues(*c);
    value(*c, "--format", "F", "the surface format: bgra8, rgba16f (default) or rgba32f",
          [&render](const std::string& name) {
            auto format = surfaceFormatNamed(name);
            if (!format) refuse("--format needs bgra8, rgba16f or rgba32f.");
            render.frame.pixelFormat = *format;
          });
    value(*c, "--tile", "WxH",
          "tiles of W by H pixels, each from 1 to " + kMaxFrameSideText +
              " (the whole frame by default)",
          [&render](const std::string& text) {
            auto size = parseTileSize(text);
            if (!size) refuse("--tile needs WxH, each from 1 to " + kMaxFrameSideText + ".");
            // Width goes first and height second, the same order parseTileSize returns them.
            std::tie(render.frame.tileWidth, render.frame.tileHeight) = *size;
          });
    value(*c, "--threads", "N",
          "draws tiles from N threads at once (1 to " + std::to_string(kMaxRenderThreads) +
              ", default 1: the effect lends at most " + countInWords(kMaxRenderThreads) +
              " command queues per GPU)",
          [&render](const std::string& text) {
            char* end = nullptr;
            // The range check is done on the long, before the narrowing cast below.
            long threads = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end || threads < 1 || threads > kMaxRenderThreads)
              refuse(kThreadsRefusal);
            render.frame.threads = static_cast<int>(threads);
          });
    value(*c, "--log", "FILE",
          "the service's per-tile diagnostics and log messages go to FILE, appended (default "
          "mattora-render.log beside OUT)",
          [&render](const std::string& path) {
            if (path.empty()) refuse("--log needs a file.");
            render.logPath = path;
          });
    // The flag writes straight into showLog with no callback.
    c->add_flag("--show-log", render.showLog, "prints the diagnostics and log messages instead");
    return c;
  }

  // The fold short-circuits at the matching index and emplaces that alternative, moved out of
  // values_. For example, index 5 yields a RenderCommand. The command is built only for an index
  // below kCommands.
  Command chosen(std::size_t index) {
    Command command;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (command.emplace<I>(std::move(std::get<I>(values_))), true) : false) || ...);
    }
    (std::make_index_sequence<kCommands>{});
    return command;
  }

  // The program's description is given first and its name second.
  CLI::App app_{
      "Starts the Mattora effect service (Mattora-XPC-Service.xpc beside this program, or "
      "PATH), creates one instance of the effect and prints what it reports.",
      kProgram};
  // line_ is filled by --bundle and --param while parsing, and gets its command at the end of
  // parse().
  CommandLine line_;
  AlternativesOf<Command>::Tuple values_;
  std::array<CLI::App*, kCommands> commands_{};
};

}  // namespace

// Each call builds a fresh set of declarations.
std::string help(const std::string& command) { return Declarations().help(command); }

std::string commandName(const Command& command) {
  // The + 1 skips the program's own entry at index 0 of declaredCommands().
  return declaredCommands()[command.index() + 1].name;
}

std::vector<DeclaredCommand> declaredCommands() { return Declarations().declared(); }

// A fresh Declarations is used for each line, which parse() requires because it moves the result
// out.
Outcome<Parsed> parseCommandLine(const std::vector<std::string>& args) {
  return Declarations().parse(args);
}

}  // namespace host::cli
