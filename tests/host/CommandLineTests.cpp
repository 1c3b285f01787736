// mattora-host's command line and the render command's output paths, without a service.
#include "cli/CommandLine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "RefusedFolder.h"
#include "cli/RenderPaths.h"

namespace host::cli {
namespace {

namespace fs = std::filesystem;

// A refused line, as the tests read it.
struct UsageError {
  std::string message;
};
using Parsed = std::variant<CommandLine, HelpRequest, UsageError>;

Parsed parse(std::vector<std::string> args) {
  auto parsed = parseCommandLine(args);
  if (!parsed) {
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_TRUE(parsed.error().showsUsage);
    return UsageError{parsed.error().message};
  }
  if (std::holds_alternative<HelpRequest>(*parsed)) return HelpRequest{};
  return std::get<CommandLine>(*parsed);
}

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
  auto* line = std::get_if<CommandLine>(&parsed);
  auto* command = line ? std::get_if<C>(&line->command) : nullptr;
  EXPECT_NE(command, nullptr) << outcome(parsed);
  return command;
}
// It points into `parsed`, which must outlive it.
template <class C>
const C* commandIn(Parsed&&) = delete;

TEST(CommandLine, ReadsEachCommandWithItsOptions) {
  auto parsed = parse({"--bundle", "b.xpc", "render", "in.png", "out.png", "--param", "1001=2",
                       "--format", "bgra8", "--tile", "40x30", "--threads", "5", "--log", "l.log",
                       "--show-log", "--param", "2000=on"});
  const auto* render = commandIn<RenderCommand>(parsed);
  ASSERT_NE(render, nullptr);
  const auto& line = std::get<CommandLine>(parsed);
  EXPECT_EQ(line.bundlePath, "b.xpc");
  EXPECT_EQ(render->input, "in.png");
  EXPECT_EQ(render->output, "out.png");
  EXPECT_EQ(render->frame.pixelFormat, iosurface::kPixelFormat32BGRA);
  EXPECT_EQ(render->frame.tileWidth, 40);
  EXPECT_EQ(render->frame.tileHeight, 30);
  EXPECT_EQ(render->frame.threads, 5);
  EXPECT_EQ(render->logPath, "l.log");
  EXPECT_TRUE(render->showLog);
  const std::vector<std::pair<std::uint32_t, std::string>> params{{1001, "2"}, {2000, "on"}};
  EXPECT_EQ(line.params, params);

  auto stateLine = parse({"state", "--time", "90/60", "--param", "1001=Salient Subject"});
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

  auto pressLine = parse({"press", "503", "--wait", "1.5"});
  if (const auto* press = commandIn<PressCommand>(pressLine)) {
    EXPECT_EQ(press->parameterID, 503u);
    EXPECT_EQ(press->waitSeconds, 1.5);
  }
  const Parsed paramsLine = parse({"params"}), propertiesLine = parse({"properties"});
  EXPECT_NE(commandIn<ParamsCommand>(paramsLine), nullptr);
  EXPECT_NE(commandIn<PropertiesCommand>(propertiesLine), nullptr);
}

// --bundle and --help anywhere before "--"; an option given twice counts the last time, as
// --param counts every time; a value is taken as given, even one that looks like an option.
TEST(CommandLine, OptionsStandAnywhereAfterTheirCommand) {
  auto bundleAfter = parse({"--bundle", "a.xpc", "render", "a.png", "--bundle", "b.xpc", "b.png"});
  ASSERT_NE(commandIn<RenderCommand>(bundleAfter), nullptr);
  EXPECT_EQ(std::get<CommandLine>(bundleAfter).bundlePath, "b.xpc");

  auto repeated = parse({"render", "a.png", "b.png", "--threads", "2", "--tile", "8x8", "--threads",
                         "3", "--tile", "4x2", "--log", "1.log", "--log", "2.log"});
  if (const auto* render = commandIn<RenderCommand>(repeated)) {
    EXPECT_EQ(render->frame.threads, 3);
    EXPECT_EQ(render->frame.tileWidth, 4);
    EXPECT_EQ(render->frame.tileHeight, 2);
    EXPECT_EQ(render->logPath, "2.log");
  }
  auto times = parse({"state", "--time", "1", "--time", "90/60"});
  if (const auto* state = commandIn<StateCommand>(times)) {
    EXPECT_EQ(state->time.timescale, 60);
  }

  auto optionLikeValues = parse(
      {"render", "a.png", "b.png", "--log", "--show-log", "--param", "7=--help", "--bundle", "--"});
  if (const auto* render = commandIn<RenderCommand>(optionLikeValues)) {
    EXPECT_EQ(render->logPath, "--show-log");
    EXPECT_FALSE(render->showLog);
    const auto& line = std::get<CommandLine>(optionLikeValues);
    EXPECT_EQ(line.params, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "--help"}}));
    EXPECT_EQ(line.bundlePath, "--");
  }

  // Help before any refusal, even with the command's names missing; an option's value is no help.
  const std::vector<std::vector<std::string>> helps = {
      {"--help"},
      {"-h"},
      {"params", "--help", "--bogus"},
      {"render", "a.png", "-h"},
      {"--help", "keys"},
      {"state", "--time", "1", "--help"},
  };
  for (const auto& args : helps)
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse(args))) << joined(args);
}

// After "--" every argument is a name, even one that begins with "-".
TEST(CommandLine, TwoDashesEndTheOptions) {
  const std::vector<std::vector<std::string>> lines = {
      {"render", "--", "-in.png", "-out.png"},
      {"render", "--tile", "8x8", "--", "-in.png", "-out.png"},
      {"render", "-in.png", "--", "-out.png"},  // refused: -in.png before "--" is an option
      {"--", "render", "-in.png", "-out.png"},
      {"--bundle", "b.xpc", "--", "render", "-in.png", "-out.png"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(joined(lines[i]));
    auto parsed = parse(lines[i]);
    if (i == 2) {
      ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << outcome(parsed);
      EXPECT_EQ(std::get<UsageError>(parsed).message, "unexpected argument \"-in.png\".");
      continue;
    }
    if (const auto* render = commandIn<RenderCommand>(parsed)) {
      EXPECT_EQ(render->input, "-in.png");
      EXPECT_EQ(render->output, "-out.png");
    }
  }
  const Parsed names = parse({"render", "--", "--help", "--"});
  if (const auto* render = commandIn<RenderCommand>(names)) {
    EXPECT_EQ(render->input, "--help");
    EXPECT_EQ(render->output, "--");
  }
  const Parsed view = parse({"--", "view", "12"});
  if (const auto* command = commandIn<ViewCommand>(view)) {
    EXPECT_EQ(command->parameterID, 12u);
  }
}

TEST(CommandLine, RefusesBadUsageWithItsMessage) {
  const std::string threads =
      "--threads needs a number from 1 to 5: the effect lends at most five command queues per "
      "GPU.";
  const std::string tile = "--tile needs WxH, each from 1 to 16384.";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no command given."},
      {{"--bundle", "b.xpc"}, "no command given."},
      {{"--bundle"}, "--bundle needs a path."},
      {{"render", "a.png", "b.png", "--threads", "6"}, threads},
      {{"render", "a.png", "b.png", "--threads", "64"}, threads},
      {{"render", "a.png", "b.png", "--threads", "0"}, threads},
      {{"render", "a.png", "b.png", "--threads", "2x"}, threads},
      {{"render", "a.png", "b.png", "--threads"}, threads},
      {{"render", "a.png", "b.png", "--threads", "--help"}, threads},
      {{"render", "a.png"}, "render needs IN and OUT."},
      {{"render"}, "render needs IN and OUT."},
      {{"render", "a.png", "b.png", "c.png"}, "unexpected argument \"c.png\"."},
      {{"render", "a.png", "b.png", "--", "--threads"}, "unexpected argument \"--threads\"."},
      {{"render", "a.png", "b.png", "--format", "yuv"},
       "--format needs bgra8, rgba16f or rgba32f."},
      {{"render", "a.png", "b.png", "--format"}, "--format needs bgra8, rgba16f or rgba32f."},
      {{"render", "a.png", "b.png", "--tile", "0x4"}, tile},
      {{"render", "a.png", "b.png", "--tile", "16385x4"}, tile},
      {{"render", "a.png", "b.png", "--tile", "4"}, tile},
      {{"render", "a.png", "b.png", "--tile"}, tile},
      {{"render", "a.png", "b.png", "--log", ""}, "--log needs a file."},
      {{"render", "a.png", "b.png", "--log"}, "--log needs a file."},
      {{"render", "a.png", "b.png", "--param", "1001"}, "--param needs ID=VALUE."},
      {{"render", "a.png", "b.png", "--param"}, "--param needs ID=VALUE."},
      {{"state", "--param", "-1=2"}, "\"-1\" is not a parameter ID."},
      {{"state", "--param", "--"}, "--param needs ID=VALUE."},
      {{"state", "--time", "1/0"}, "--time needs seconds (1.5) or value/timescale (90/60)."},
      {{"state", "--time"}, "--time needs seconds (1.5) or value/timescale (90/60)."},
      {{"view"}, "view needs a parameter ID."},
      {{"view", "99", "--png", ""}, "--png needs a file."},
      {{"view", "99", "--png"}, "--png needs a file."},
      {{"view", "--png", "v.png", "99"}, "view needs a parameter ID."},
      {{"press", "x"}, "press needs a parameter ID."},
      {{"press", "--help"}, "press needs a parameter ID."},
      {{"press", "-5"}, "press needs a parameter ID."},
      {{"--", "press", "--wait"}, "press needs a parameter ID."},
      {{"press", "503", "--wait", "3601"}, "--wait needs seconds from 0 to 3600."},
      {{"press", "503", "--wait"}, "--wait needs seconds from 0 to 3600."},
      // An option before its command, or of another command.
      {{"--tile", "8x8", "render", "a.png", "b.png"}, "unexpected argument \"--tile\"."},
      {{"--param", "1=2", "state"}, "unexpected argument \"--param\"."},
      {{"--show-log", "render", "a.png", "b.png"}, "unexpected argument \"--show-log\"."},
      {{"params", "--param", "1001=2"}, "unexpected argument \"--param\"."},
      {{"view", "99", "--wait", "1"}, "unexpected argument \"--wait\"."},
      {{"state", "--png", "v.png"}, "unexpected argument \"--png\"."},
      {{"render", "a.png", "b.png", "--bogus"}, "unexpected argument \"--bogus\"."},
      {{"params", "state"}, "unexpected argument \"state\"."},
      {{"keys"}, "unexpected argument \"keys\"."},
      {{"keys", "params"}, "unexpected argument \"keys\"."},
      // After "--" names only: the help flag, options and a second "--" are names too.
      {{"--", "--help"}, "unexpected argument \"--help\"."},
      {{"--", "--"}, "unexpected argument \"--\"."},
      {{"--", "--bundle", "b.xpc"}, "unexpected argument \"--bundle\"."},
      {{"params", "--", "--help"}, "unexpected argument \"--help\"."},
      {{"params", "--", "--bundle", "b.xpc"}, "unexpected argument \"--bundle\"."},
      {{"view", "99", "--", "--png", "v.png"}, "unexpected argument \"--png\"."},
      {{"render", "a.png", "b.png", "--", "--"}, "unexpected argument \"--\"."},
      // Forms other tools take that this program refuses: a value joined with "=", a lone
      // "-", a negative number or a bundle of single letters among the options. A fault
      // before one is told first.
      {{"render", "a.png", "b.png", "--tile=8x8"}, "unexpected argument \"--tile=8x8\"."},
      {{"render", "a.png", "b.png", "--show-log=0"}, "unexpected argument \"--show-log=0\"."},
      {{"--bundle=b.xpc", "params"}, "unexpected argument \"--bundle=b.xpc\"."},
      {{"render", "-", "b.png"}, "unexpected argument \"-\"."},
      {{"render", "-5", "b.png"}, "unexpected argument \"-5\"."},
      {{"-hX"}, "unexpected argument \"-hX\"."},
      {{"render", "a.png", "b.png", "--threads", "9", "--tile=8x8"}, threads},
      {{"render", "a.png", "b.png", "c.png", "--tile=8x8"}, "unexpected argument \"c.png\"."},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(joined(args));
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed)) << outcome(parsed);
    EXPECT_EQ(std::get<UsageError>(parsed).message, message);
  }
}

// The help is made from the declarations: every command and option the parser takes is in it,
// with its description, and each declared command is the one its name parses to.
TEST(CommandLine, HelpListsEveryDeclaredCommandAndOption) {
  const std::string help = usage();
  const auto declared = declaredCommands();
  ASSERT_EQ(declared.size(), std::variant_size_v<Command> + 1);
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const auto& command = declared[i];
    SCOPED_TRACE(command.name);
    std::vector<std::string> args;
    if (!command.name.empty()) {
      EXPECT_NE(help.find("\n  " + command.name), std::string::npos);
      EXPECT_NE(help.find(command.description.substr(0, 20)), std::string::npos);
      args.push_back(command.name);
    }
    for (const auto& option : command.options) {
      EXPECT_NE(help.find(option.spelling), std::string::npos) << option.spelling;
      EXPECT_NE(help.find(option.description.substr(0, 20)), std::string::npos)
          << option.description;
      if (option.positional) args.push_back("1");
    }
    if (command.name.empty()) continue;  // the program's own options
    auto parsed = parse(args);
    auto* line = std::get_if<CommandLine>(&parsed);
    ASSERT_NE(line, nullptr) << outcome(parsed);
    EXPECT_EQ(line->command.index(), i - 1);
  }
  for (const char* note : {"Exit status: 0 success", "LC_ALL, else LC_MESSAGES, else LANG",
                           "--bundle PATH", "1 to 5", "1 to 16384", "\n  --  "})
    EXPECT_NE(help.find(note), std::string::npos) << note;
}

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
  if (outcome) return std::nullopt;
  return outcome.error().message;
}

// Folders are made one by one, and a refusal gives the system's own reason.
TEST(RenderPaths, MakesMissingFoldersOrSaysWhyNot) {
  const fs::path root = fs::temp_directory_path() / ("make-folders-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "file") << "x";
  const fs::path refusing = testsupport::kUnmakeableFolder;
  const auto refusingReason = testsupport::whyFolderIsRefused(refusing);

  struct Case {
    fs::path path;
    std::optional<std::string> why;
  };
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
    if (!c.why) {
      EXPECT_TRUE(fs::is_directory(c.path));
    }
  }
  EXPECT_EQ(why(checkFileCanBeMadeIn(root.string())), std::nullopt);
  EXPECT_EQ(why(checkFileCanBeMadeIn((root / "missing").string())), std::strerror(ENOENT));
  for (const auto& entry : fs::directory_iterator(root))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".mattora-host"))
        << "the trial file is gone";
  fs::remove_all(root);
}

}  // namespace
}  // namespace host::cli
