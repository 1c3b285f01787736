// mattora-host's command line and the render command's output paths, without a service.
#include "cli/CommandLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "RefusedFolder.h"
#include "cli/RenderPaths.h"
#include "host/TemporaryFiles.h"

namespace host::cli {
namespace {

namespace fs = std::filesystem;

// A refused line, as the tests read it: its message and the command whose help it points to.
struct UsageError {
  // helpOf names the command whose help a refusal points to; an empty string stands for the
  // program's own help, as help("") gives it.
  std::string message, helpOf;
};
using Parsed = std::variant<CommandLine, HelpRequest, UsageError>;

// Every refusal must carry exit status 2 and a helpOf; a missing helpOf fails here and is stored
// as "?" so that later comparisons fail too. Help requests and accepted lines pass through
// unchanged, giving one variant the tests can switch on.
Parsed parse(std::vector<std::string> args) {
  auto parsed = parseCommandLine(args);
  if (!parsed) {
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().helpOf.has_value()) << parsed.error().message;
    return UsageError{parsed.error().message, parsed.error().helpOf.value_or("?")};
  }
  if (auto* help = std::get_if<HelpRequest>(&*parsed)) return *help;
  return std::get<CommandLine>(*parsed);
}

// Quotes each argument so empty strings stay visible in the trace.
std::string joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) line += "'" + arg + "' ";
  return line;
}

// What a parse came to, for a failure message.
std::string outcome(const Parsed& parsed) {
  if (auto* refused = std::get_if<UsageError>(&parsed)) return "refused: " + refused->message;
  return std::holds_alternative<HelpRequest>(parsed) ? "help" : "accepted";
}

// The command `parsed` holds, null (with a failure) when it is no command line of that command.
template <class C>
const C* commandIn(const Parsed& parsed) {
  // Null both when the parse was refused or asked for help and when it was accepted as another
  // command, failing the test either way with what the parse came to.
  auto* line = std::get_if<CommandLine>(&parsed);
  auto* command = line ? std::get_if<C>(&line->command) : nullptr;
  EXPECT_NE(command, nullptr) << outcome(parsed);
  return command;
}
// It points into `parsed`, which must outlive it.
template <class C>
const C* commandIn(Parsed&&) = delete;

TEST(CommandLine, ReadsEachCommandWithItsOptions) {
  // render's options come after its two names and in any order; --threads=5 is the joined form,
  // and both --param options land in the line's params in the order given.
  auto parsed = parse({"--bundle", "b.xpc", "render", "in.png", "out.png", "--param", "1001=2",
                       "--format", "bgra8", "--tile", "40x30", "--threads=5", "--log", "l.log",
                       "--show-log", "--param", "2000=on"});
  const auto* render = commandIn<RenderCommand>(parsed);
  ASSERT_NE(render, nullptr);
  const auto& line = std::get<CommandLine>(parsed);
  EXPECT_EQ(line.bundlePath, "b.xpc");
  EXPECT_EQ(render->input, "in.png");
  EXPECT_EQ(render->output, "out.png");
  // bgra8 maps to the 32-bit BGRA pixel format, and 40x30 splits into a tile width of 40 and
  // height of 30.
  EXPECT_EQ(render->frame.pixelFormat, iosurface::kPixelFormat32BGRA);
  EXPECT_EQ(render->frame.tileWidth, 40);
  EXPECT_EQ(render->frame.tileHeight, 30);
  EXPECT_EQ(render->frame.threads, 5);
  EXPECT_EQ(render->logPath, "l.log");
  EXPECT_TRUE(render->showLog);
  const std::vector<std::pair<std::uint32_t, std::string>> params{{1001, "2"}, {2000, "on"}};
  EXPECT_EQ(line.params, params);

  // --time=90/60 is kept as value 90 over timescale 60, not turned into seconds; a --param value
  // may contain spaces.
  auto stateLine = parse({"state", "--time=90/60", "--param", "1001=Salient Subject"});
  if (const auto* state = commandIn<StateCommand>(stateLine)) {
    EXPECT_EQ(state->time.value, 90);
    EXPECT_EQ(state->time.timescale, 60);
    EXPECT_EQ(std::get<CommandLine>(stateLine).params.size(), 1u);
  }

  auto viewLine = parse({"view", "99", "--png", "v.png"});
  if (const auto* view = commandIn<ViewCommand>(viewLine)) {
    EXPECT_EQ(view->parameterID, 99u);
    EXPECT_EQ(view->pngPath, "v.png");
  }

  // --wait takes fractional seconds.
  auto pressLine = parse({"press", "503", "--wait", "1.5"});
  if (const auto* press = commandIn<PressCommand>(pressLine)) {
    EXPECT_EQ(press->parameterID, 503u);
    EXPECT_EQ(press->waitSeconds, 1.5);
  }
  // Commands with no arguments still parse to their own alternatives.
  const Parsed paramsLine = parse({"params"}), propertiesLine = parse({"properties"});
  EXPECT_NE(commandIn<ParamsCommand>(paramsLine), nullptr);
  EXPECT_NE(commandIn<PropertiesCommand>(propertiesLine), nullptr);
}

// --bundle before or after the command; an option given twice counts the last time, as
// --param counts every time; a value is taken as given, even one that looks like an option.
TEST(CommandLine, OptionsStandAnywhereAfterTheirCommand) {
  // The --bundle after the command overrides the one before it, as the later value of any repeated
  // option does.
  auto bundleAfter = parse({"--bundle", "a.xpc", "render", "a.png", "--bundle", "b.xpc", "b.png"});
  ASSERT_NE(commandIn<RenderCommand>(bundleAfter), nullptr);
  EXPECT_EQ(std::get<CommandLine>(bundleAfter).bundlePath, "b.xpc");

  // --threads, --tile and --log keep their last values (3, 4x2 and 2.log), while the spaced and
  // the joined --param accumulate; positional names may come between options.
  auto repeated =
      parse({"render", "--param", "1=a", "a.png", "b.png", "--threads", "2", "--tile", "8x8",
             "--threads", "3", "--tile=4x2", "--log", "1.log", "--log", "2.log", "--param=2=b"});
  if (const auto* render = commandIn<RenderCommand>(repeated)) {
    EXPECT_EQ(render->input, "a.png");
    EXPECT_EQ(render->output, "b.png");
    EXPECT_EQ(render->frame.threads, 3);
    EXPECT_EQ(render->frame.tileWidth, 4);
    EXPECT_EQ(render->frame.tileHeight, 2);
    EXPECT_EQ(render->logPath, "2.log");
    EXPECT_EQ(std::get<CommandLine>(repeated).params,
              (std::vector<std::pair<std::uint32_t, std::string>>{{1, "a"}, {2, "b"}}));
  }

  // An option needing a value takes the next argument whatever it looks like, so --show-log
  // becomes the log path and is not set as a flag, and 7=--help is a parameter value, not a help
  // request.
  auto optionLikeValues =
      parse({"render", "a.png", "b.png", "--log", "--show-log", "--param", "7=--help"});
  if (const auto* render = commandIn<RenderCommand>(optionLikeValues)) {
    EXPECT_EQ(render->logPath, "--show-log");
    EXPECT_FALSE(render->showLog);
    const auto& line = std::get<CommandLine>(optionLikeValues);
    EXPECT_EQ(line.params, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "--help"}}));
  }
}

// --help or -h gives the help of the command it follows, the program's before any command,
// even with the command's names missing; an option's value is no help.
TEST(CommandLine, HelpIsTheProgramsOrItsCommands) {
  // Each pair is an argument list and the command whose help it must give, empty for the
  // program's. Help wins over what would otherwise be refused: render's missing names, keys after
  // --help and --bogus after it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, ""},
      {{"-h"}, ""},
      {{"--help", "keys"}, ""},
      {{"params", "--help", "--bogus"}, "params"},
      {{"render", "a.png", "-h"}, "render"},
      {{"render", "--help"}, "render"},
      {{"view", "--help"}, "view"},
      {{"view", "-h"}, "view"},
      {{"press", "--help"}, "press"},
      {{"state", "--time", "1", "--help"}, "state"},
  };
  for (const auto& [args, command] : cases) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(parsed)) << outcome(parsed);
    EXPECT_EQ(std::get<HelpRequest>(parsed).text, help(command));
  }
  // Here --help follows --log, which takes it as its value, so the line is an ordinary render.
  const Parsed value = parse({"render", "a.png", "b.png", "--log", "--help"});
  if (const auto* render = commandIn<RenderCommand>(value)) {
    EXPECT_EQ(render->logPath, "--help");
  }
}

// After "--" every argument is a name, even one that begins with "-".
TEST(CommandLine, TwoDashesEndTheOptions) {
  // Names after -- that begin with a dash are the input and output, with options before -- or
  // without.
  const std::vector<std::vector<std::string>> lines = {
      {"render", "--", "-in.png", "-out.png"},
      {"render", "--tile", "8x8", "--", "-in.png", "-out.png"},
      {"render", "--", "-in.png", "-out.png"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse(args);
    if (const auto* render = commandIn<RenderCommand>(parsed)) {
      EXPECT_EQ(render->input, "-in.png");
      EXPECT_EQ(render->output, "-out.png");
    }
  }
  // Even the spellings of --help and an option are plain names after --.
  const Parsed names = parse({"render", "--", "--help", "--threads"});
  if (const auto* render = commandIn<RenderCommand>(names)) {
    EXPECT_EQ(render->input, "--help");
    EXPECT_EQ(render->output, "--threads");
  }
  // A parameter ID after -- is read as a number like any other.
  const Parsed view = parse({"view", "--", "99"}), press = parse({"press", "--", "504"});
  if (const auto* command = commandIn<ViewCommand>(view)) {
    EXPECT_EQ(command->parameterID, 99u);
  }
  if (const auto* command = commandIn<PressCommand>(press)) {
    EXPECT_EQ(command->parameterID, 504u);
  }
}

// Each refusal names what is wrong, and points to the help of the command it concerns.
TEST(CommandLine, RefusesBadUsageWithItsMessage) {
  const std::string threads =
      "--threads needs a number from 1 to 5: the effect lends at most five command queues per "
      "GPU.";
  const std::string tile = "--tile needs WxH, each from 1 to 16384.";
  struct Case {
    std::vector<std::string> args;
    std::string message;  // what the message holds
    std::string helpOf;
  };
  // Out-of-range, unparseable and missing values each name their option; helpOf is empty when no
  // command was reached. For example --threads accepts 1 to 5, so 0, 6 and 64 get one message, and
  // 4294967296 is one past the largest 32-bit unsigned value, so press refuses it as an ID. --wait
  // 3601 passes the 3600 limit just as -1 falls below 0.
  const Case cases[] = {
      {{}, "no command given.", ""},
      {{"--bundle", "b.xpc"}, "no command given.", ""},
      {{"--bundle"}, "--bundle", ""},
      {{"--bundle", "", "params"}, "--bundle needs a path.", "params"},
      {{"render", "a.png", "b.png", "--threads", "6"}, threads, "render"},
      {{"render", "a.png", "b.png", "--threads=64"}, threads, "render"},
      {{"render", "a.png", "b.png", "--threads", "0"}, threads, "render"},
      {{"render", "a.png", "b.png", "--threads", "2x"}, threads, "render"},
      {{"render", "a.png", "b.png", "--threads", "--help"}, threads, "render"},
      {{"render", "a.png", "b.png", "--threads"}, "--threads", "render"},
      {{"render", "a.png"}, "OUT", "render"},
      {{"render"}, "IN", "render"},
      {{"render", "", "b.png"}, "IN needs a file or a folder.", "render"},
      {{"render", "a.png", ""}, "OUT needs a file or a folder.", "render"},
      {{"render", "a.png", "b.png", "c.png"}, "unexpected argument \"c.png\".", "render"},
      {{"render", "a.png", "b.png", "--", "--threads"},
       "unexpected argument \"--threads\".",
       "render"},
      {{"render", "a.png", "b.png", "--format", "yuv"},
       "--format needs bgra8, rgba16f or rgba32f.",
       "render"},
      {{"render", "a.png", "b.png", "--tile", "0x4"}, tile, "render"},
      {{"render", "a.png", "b.png", "--tile", "16385x4"}, tile, "render"},
      {{"render", "a.png", "b.png", "--tile=4"}, tile, "render"},
      {{"render", "a.png", "b.png", "--log", ""}, "--log needs a file.", "render"},
      {{"render", "a.png", "b.png", "--log="}, "--log", "render"},
      {{"render", "a.png", "b.png", "--param", "1001"}, "--param needs ID=VALUE.", "render"},
      {{"state", "--param", "-1=2"}, "\"-1\" is not a parameter ID.", "state"},
      {{"state", "--param", "x=2"}, "\"x\" is not a parameter ID.", "state"},
      {{"state", "--param"}, "--param", "state"},
      {{"state", "--time", "1/0"},
       "--time needs seconds (1.5) or value/timescale (90/60).",
       "state"},
      {{"view"}, "ID", "view"},
      {{"view", "99x"}, "\"99x\" is not a parameter ID.", "view"},
      {{"view", "--", "-1"}, "\"-1\" is not a parameter ID.", "view"},
      {{"view", "99", "--png", ""}, "--png needs a file.", "view"},
      {{"press", "x"}, "\"x\" is not a parameter ID.", "press"},
      {{"press", "4294967296"}, "\"4294967296\" is not a parameter ID.", "press"},
      {{"press", "503", "--wait", "3601"}, "--wait needs seconds from 0 to 3600.", "press"},
      {{"press", "503", "--wait", "-1"}, "--wait needs seconds from 0 to 3600.", "press"},
      // An option before its command, or of another command.
      {{"--tile", "8x8", "render", "a.png", "b.png"}, "unexpected argument \"--tile\".", "render"},
      {{"--show-log", "render", "a.png", "b.png"}, "unexpected argument \"--show-log\".", "render"},
      {{"params", "--param", "1001=2"}, "unexpected argument \"--param\".", "params"},
      {{"view", "99", "--wait", "1"}, "unexpected argument \"--wait\".", "view"},
      {{"render", "a.png", "b.png", "--bogus"}, "unexpected argument \"--bogus\".", "render"},
      {{"params", "state"}, "unexpected argument \"state\".", "params"},
      {{"keys"}, "unexpected argument \"keys\".", ""},
      {{"--", "--help"}, "unexpected argument \"--help\".", ""},
      {{"--", "--"}, "unexpected argument \"--\".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    auto parsed = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << outcome(parsed);
    // The expected message is sought as a substring, so cases that give only an option's name
    // check that the option is named without pinning down the whole text.
    EXPECT_NE(std::get<UsageError>(parsed).message.find(c.message), std::string::npos)
        << std::get<UsageError>(parsed).message;
    EXPECT_EQ(std::get<UsageError>(parsed).helpOf, c.helpOf);
  }
}

// The help is made from the declarations: the program's lists every command, and each
// command's lists every option it takes, with its description; each declared command is the
// one its name parses to. No line passes 80 columns.
TEST(CommandLine, HelpListsEveryDeclaredCommandAndOption) {
  // declaredCommands holds one entry per alternative of Command plus the program's own options,
  // whose name is empty; the program's entry must come first, since declared entry i must parse to
  // alternative i - 1.
  const auto declared = declaredCommands();
  ASSERT_EQ(declared.size(), std::variant_size_v<Command> + 1);
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const auto& command = declared[i];
    SCOPED_TRACE(command.name);
    const std::string text = help(command.name);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    // A minimal line for each command is its name plus "1" for every positional option, and it
    // must parse to that same command; "1" does for both a file name and a parameter ID.
    std::vector<std::string> args;
    if (!command.name.empty()) {
      EXPECT_NE(help().find("\n  " + command.name + " "), std::string::npos);
      // Only the first 20 characters of a description are sought, so however the rest wraps across
      // lines does not matter.
      EXPECT_NE(help().find(command.description.substr(0, 20)), std::string::npos);
      EXPECT_NE(text.find("Usage: mattora-host " + command.name), std::string::npos) << text;
      args.push_back(command.name);
    }
    for (const auto& option : command.options) {
      EXPECT_NE(text.find("  " + option.spelling), std::string::npos) << option.spelling;
      EXPECT_NE(text.find(option.description.substr(0, 20)), std::string::npos)
          << option.description;
      if (option.positional) args.push_back("1");
    }
    if (command.name.empty()) continue;  // the program's own options
    auto parsed = parse(args);
    auto* line = std::get_if<CommandLine>(&parsed);
    ASSERT_NE(line, nullptr) << outcome(parsed);
    EXPECT_EQ(line->command.index(), i - 1);
    EXPECT_EQ(commandName(line->command), command.name);
  }
  // The program's help must also carry these notes on exit status, locale variables, --bundle and
  // --, and render's help the two ranges its refusals quote.
  for (const char* note : {"Exit status: 0 success", "LC_ALL, else LC_MESSAGES, else LANG",
                           "--bundle PATH", "\"--\" ends the options"})
    EXPECT_NE(help().find(note), std::string::npos) << note;
  for (const char* note : {"1 to 5", "1 to 16384"})
    EXPECT_NE(help("render").find(note), std::string::npos) << note;
}

// A frame name ends in .png, in any letter case, after at least one character; -.png counts, while
// a bare .png and any name starting with a dot do not.
TEST(RenderPaths, FramesAreFilesEndingInPngInAnyCase) {
  for (const char* name : {"a.png", "A.PNG", "b.Png", "x.pNG", "-.png"})
    EXPECT_TRUE(isFrameName(name)) << name;
  // Hidden files are another system's bookkeeping ("._f000.png" from a Mac's copy).
  for (const char* name :
       {".png", "a.pn", "a.png.txt", "png", "a.jpg", "a.PNGX", "._f000.png", ".f.PNG"})
    EXPECT_FALSE(isFrameName(name)) << name;
}

// The reason a path step was refused; none when it went through.
std::optional<std::string> why(const Outcome<void>& outcome) {
  // Turns a step's outcome into an optional reason, so expectations read as nullopt or a message
  // and compare in one EXPECT_EQ.
  if (outcome) return std::nullopt;
  return outcome.error().message;
}

// Folders are made one by one, and a refusal gives the system's own reason.
TEST(RenderPaths, MakesMissingFoldersOrSaysWhyNot) {
  // A fresh root for each process, holding one plain file that stands where later folders are
  // asked for.
  const fs::path root = fs::temp_directory_path() / ("make-folders-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "file") << "x";
  // The refusing folder and its reason come from test support; when whyFolderIsRefused gives none,
  // that case is skipped below instead of being expected to pass.
  const fs::path refusing = testsupport::kUnmakeableFolder;
  const auto refusingReason = testsupport::whyFolderIsRefused(refusing);
  TemporaryFiles temporaries;

  struct Case {
    fs::path path;
    std::optional<std::string> why;
  };
  // Cases run in order and build on each other: the second a/b/c finds the first one's folders,
  // and a/../f passes through the a made before. Under the plain file, both one and two levels
  // down give ENOTDIR's text.
  const Case cases[] = {
      {root / "a/b/c", std::nullopt},
      {root / "a/b/c", std::nullopt},  // already there
      {root / "d/e/", std::nullopt},
      {root / "a/../f", std::nullopt},
      {root / "file", "a file of that name exists"},
      {root / "file/sub", std::strerror(ENOTDIR)},
      {root / "file/sub/deeper", std::strerror(ENOTDIR)},
      {refusing / "out", refusingReason},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.path.parent_path() == refusing && !refusingReason) continue;
    EXPECT_EQ(why(makeFolders(c.path.string())), c.why);
    // Only cases that went through are checked for the folder really existing.
    if (!c.why) {
      EXPECT_TRUE(fs::is_directory(c.path));
    }
  }
  // checkFileCanBeMadeIn makes a trial file to test the folder and must take it away again, as the
  // loop below checks by name prefix; a missing folder gives ENOENT's text.
  EXPECT_EQ(why(checkFileCanBeMadeIn(root.string(), temporaries)), std::nullopt);
  EXPECT_EQ(why(checkFileCanBeMadeIn((root / "missing").string(), temporaries)),
            std::strerror(ENOENT));
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mattora-host"))
        << "the trial file is gone";
  // The trial is one of the program's temporaries, which an interruption removes.
  temporaries.removeAll();
  // After removeAll the same TemporaryFiles turns away further trials with ECANCELED's text.
  EXPECT_EQ(why(checkFileCanBeMadeIn(root.string(), temporaries)), std::strerror(ECANCELED));
  fs::remove_all(root);
}

}  // namespace
}  // namespace host::cli
