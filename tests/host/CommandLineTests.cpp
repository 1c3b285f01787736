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

std::variant<CommandLine, UsageError> parse(std::vector<std::string> args) {
  return parseCommandLine(args);
}

TEST(CommandLine, ReadsEachCommandWithItsOptions) {
  auto render = parse({"--bundle", "b.xpc", "render", "in.png", "out.png", "--param", "1001=2",
                       "--format", "bgra8", "--tile", "40x30", "--threads", "5", "--log", "l.log",
                       "--show-log", "--param", "2000=on"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(render)) << std::get<UsageError>(render).message;
  const auto& line = std::get<CommandLine>(render);
  EXPECT_EQ(line.command, Command::Render);
  EXPECT_EQ(line.bundlePath, "b.xpc");
  EXPECT_EQ(line.render.input, "in.png");
  EXPECT_EQ(line.render.output, "out.png");
  EXPECT_EQ(line.render.frame.pixelFormat, iosurface::kPixelFormat32BGRA);
  EXPECT_EQ(line.render.frame.tileWidth, 40);
  EXPECT_EQ(line.render.frame.tileHeight, 30);
  EXPECT_EQ(line.render.frame.threads, 5);
  EXPECT_EQ(line.render.logPath, "l.log");
  EXPECT_TRUE(line.render.showLog);
  const std::vector<std::pair<std::uint32_t, std::string>> params{{1001, "2"}, {2000, "on"}};
  EXPECT_EQ(line.params, params);

  auto state = parse({"state", "--time", "90/60", "--param", "1001=Salient Subject"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(state));
  EXPECT_EQ(std::get<CommandLine>(state).time.value, 90);
  EXPECT_EQ(std::get<CommandLine>(state).time.timescale, 60);

  auto view = parse({"view", "99", "--png", "v.png"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(view));
  EXPECT_EQ(std::get<CommandLine>(view).parameterID, 99u);
  EXPECT_EQ(std::get<CommandLine>(view).pngPath, "v.png");

  auto press = parse({"press", "503", "--wait", "1.5"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(press));
  EXPECT_EQ(std::get<CommandLine>(press).waitSeconds, 1.5);

  auto help = parse({"params", "--help", "--bogus"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(help));
  EXPECT_EQ(std::get<CommandLine>(help).command, Command::Help);
}

// After "--" every argument is a name, even one that begins with "-".
TEST(CommandLine, TwoDashesEndTheOptions) {
  const std::vector<std::vector<std::string>> lines = {
      {"render", "--", "-in.png", "-out.png"},
      {"render", "--tile", "8x8", "--", "-in.png", "-out.png"},
      {"render", "-in.png", "--", "-out.png"},  // refused: -in.png before "--" is an option
      {"--", "render", "-in.png", "-out.png"},
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    auto parsed = parse(lines[i]);
    if (i == 2) {
      ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
      EXPECT_EQ(std::get<UsageError>(parsed).message, "unexpected argument \"-in.png\".");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed))
        << std::get<UsageError>(parsed).message;
    EXPECT_EQ(std::get<CommandLine>(parsed).render.input, "-in.png");
    EXPECT_EQ(std::get<CommandLine>(parsed).render.output, "-out.png");
  }
}

TEST(CommandLine, RefusesBadUsageWithItsMessage) {
  const std::string threads =
      "--threads needs a number from 1 to 5: the effect lends at most five command queues per "
      "GPU.";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no command given."},
      {{"--bundle"}, "--bundle needs a path."},
      {{"render", "a.png", "b.png", "--threads", "6"}, threads},
      {{"render", "a.png", "b.png", "--threads", "64"}, threads},
      {{"render", "a.png", "b.png", "--threads", "0"}, threads},
      {{"render", "a.png", "b.png", "--threads", "2x"}, threads},
      {{"render", "a.png", "b.png", "--threads"}, threads},
      {{"render", "a.png"}, "render needs IN and OUT."},
      {{"render", "a.png", "b.png", "c.png"}, "unexpected argument \"c.png\"."},
      {{"render", "a.png", "b.png", "--", "--threads"}, "unexpected argument \"--threads\"."},
      {{"render", "a.png", "b.png", "--format", "yuv"},
       "--format needs bgra8, rgba16f or rgba32f."},
      {{"render", "a.png", "b.png", "--tile", "0x4"}, "--tile needs WxH, each from 1 to 16384."},
      {{"render", "a.png", "b.png", "--log", ""}, "--log needs a file."},
      {{"render", "a.png", "b.png", "--param", "1001"}, "--param needs ID=VALUE."},
      {{"state", "--param", "-1=2"}, "\"-1\" is not a parameter ID."},
      {{"state", "--time", "1/0"}, "--time needs seconds (1.5) or value/timescale (90/60)."},
      {{"view"}, "view needs a parameter ID."},
      {{"press", "x"}, "press needs a parameter ID."},
      {{"press", "503", "--wait", "3601"}, "--wait needs seconds from 0 to 3600."},
      {{"--tile", "8x8", "render", "a.png", "b.png"}, "unexpected argument \"--tile\"."},
      {{"params", "--param", "1001=2"}, "unexpected argument \"--param\"."},
      {{"params", "state"}, "unexpected argument \"state\"."},
      {{"keys"}, "unexpected argument \"keys\"."},
  };
  for (const auto& [args, message] : cases) {
    std::string line;
    for (const auto& arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
    EXPECT_EQ(std::get<UsageError>(parsed).message, message);
  }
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
