// What mattora-host checks before a render makes anything or starts the service, and how the
// files it writes replace theirs: run as a user runs it, against the real service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "FileRights.h"
#include "HostRuns.h"
#include "TestFrames.h"
#include "host/ImageFile.h"

namespace host {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each case, with in.png and the frames a.png and b.png in frames/;
// the programs started act under file permissions where this process can arrange it.
class RenderChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    permissionsApply_ = startProgramsWithoutPermissionOverrides();
    root_ = fs::temp_directory_path() / ("render-checks-" + std::to_string(::getpid()));
    removeAll(root_);
  }
  void TearDown() override { removeAll(root_); }

  // A fresh folder for the case `name`.
  fs::path caseFolder(const std::string& name) const {
    const fs::path dir = root_ / name;
    fs::create_directories(dir / "frames");
    const Image frame = codedFrame(12, 8);
    EXPECT_TRUE(writePNG((dir / "in.png").string(), frame, 8, nullptr));
    EXPECT_TRUE(writePNG((dir / "frames/a.png").string(), frame, 8, nullptr));
    EXPECT_TRUE(writePNG((dir / "frames/b.png").string(), frame, 8, nullptr));
    return dir;
  }
  // Removes `path`, folders made unwritable by a case included.
  static void removeAll(const fs::path& path) {
    std::error_code ec;
    for (fs::recursive_directory_iterator entry(path, ec), end; !ec && entry != end;
         entry.increment(ec))
      if (entry->is_directory(ec) && !entry->is_symlink(ec))
        fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }

  bool permissionsApply_ = false;
  fs::path root_;
};

void lockFolder(const fs::path& folder) {
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
}

// Paths a render could only fail on once the service had started and frames were keyed, or
// that would leave folders behind: each refused with its reason, status 1, before the service
// starts and before anything is made.
TEST_F(RenderChecks, WhatWouldFailMidRenderIsRefusedBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setUp;
    std::vector<std::string> args;  // after "render --param 1001=2", relative to the case
    std::string says;               // on standard error, after "mattora-host: "
    std::vector<std::string> notThere;
    bool needsFilePermissions = false;
  };
  const std::string writtenThrough =
      ", which does not exist; a link is written through only to an existing file";
  const std::string denied = std::strerror(EACCES), missing = std::strerror(ENOENT);
  const std::vector<Case> cases = {
      {"a frame of IN that cannot be read",
       [](const fs::path& d) { ASSERT_EQ(::chmod((d / "frames/b.png").c_str(), 0), 0); },
       {"frames", "keyed"},
       "cannot read frames/b.png: " + denied,
       {"keyed", "mattora-render.log"},
       true},
      {"OUT a link to no file, in a folder that does not exist",
       [](const fs::path& d) { fs::create_symlink("nowhere/out.png", d / "out.png"); },
       {"in.png", "out.png"},
       "cannot write out.png: it is a symbolic link to nowhere/out.png" + writtenThrough,
       {"nowhere", "mattora-render.log"}},
      {"OUT a link to no file beside it",
       [](const fs::path& d) { fs::create_symlink("gone.png", d / "out.png"); },
       {"in.png", "out.png"},
       "cannot write out.png: it is a symbolic link to gone.png" + writtenThrough,
       {"gone.png", "mattora-render.log"}},
      {"an output frame a link to no file",
       [](const fs::path& d) {
         fs::create_directories(d / "keyed");
         fs::create_symlink("../nowhere/b.png", d / "keyed/b.png");
       },
       {"frames", "keyed"},
       "cannot write keyed/b.png: it is a symbolic link to ../nowhere/b.png" + writtenThrough,
       {"keyed/a.png", "nowhere", "mattora-render.log"}},
      {"an existing OUT in a folder that takes no new file",
       [](const fs::path& d) {
         fs::create_directories(d / "locked");
         std::ofstream(d / "locked/out.png") << "old";
         lockFolder(d / "locked");
       },
       {"in.png", "locked/out.png", "--log", "else.log"},
       "cannot write locked/out.png: " + denied +
           ": the folder locked must be writable, since the file is replaced by renaming a new "
           "file over it",
       {"else.log"},
       true},
      {"a log in a folder that does not exist and is not made",
       [](const fs::path&) {},
       {"in.png", "new/out.png", "--log", "nowhere/render.log"},
       "cannot open the log nowhere/render.log: " + missing,
       {"new", "nowhere"}},
      {"a log that is a folder",
       [](const fs::path& d) { fs::create_directories(d / "logs"); },
       {"in.png", "new/out.png", "--log", "logs"},
       "cannot open the log logs: " + std::string(std::strerror(EISDIR)),
       {"new"}},
      {"a log that cannot be written",
       [](const fs::path& d) {
         std::ofstream(d / "kept.log") << "old";
         ASSERT_EQ(::chmod((d / "kept.log").c_str(), 0444), 0);
       },
       {"in.png", "new/out.png", "--log", "kept.log"},
       "cannot open the log kept.log: " + denied,
       {"new"},
       true},
      {"a log in a folder that takes no new file",
       [](const fs::path& d) { lockFolder(d / "locked"); },
       {"in.png", "new/out.png", "--log", "locked/render.log"},
       "cannot open the log locked/render.log: " + denied,
       {"new"},
       true},
      {"the default log beside OUT, both in folders to be made under one that takes none",
       [](const fs::path& d) { lockFolder(d / "locked"); },
       {"in.png", "locked/new/deeper/out.png"},
       "cannot make the folder locked/new/deeper: " + denied,
       {"locked/new"},
       true},
      {"a log that fails only once OUT's folders are made",
       [](const fs::path& d) { fs::create_symlink("later/render.log", d / "late.log"); },
       {"in.png", "new/deeper/out.png", "--log", "late.log"},
       "cannot open the log late.log: " + missing,
       {"new", "later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsFilePermissions && !permissionsApply_) continue;
    const fs::path dir = caseFolder(c.name);
    c.setUp(dir);
    std::vector<std::string> args{"render", "--param", "1001=2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = runHost(args, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "mattora-host: " + c.says + "\n");
    EXPECT_EQ(run.out.find("service diagnostics"), std::string::npos)
        << "refused before the service started";
    for (const auto& path : c.notThere) EXPECT_FALSE(fs::exists(dir / path)) << path;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
}

// A linked OUT is replaced where the file it leads to lives: that folder must take the new
// file, not the one that holds the link, and the link stays.
TEST_F(RenderChecks, ALinkedOutIsWrittenInTheFolderOfItsFile) {
  if (!permissionsApply_) GTEST_SKIP() << "file permissions cannot be made to apply";
  const fs::path dir = caseFolder("linked");
  fs::create_directories(dir / "open");
  std::ofstream(dir / "open/target.png") << "old";
  fs::create_directories(dir / "locked");
  fs::create_symlink("../open/target.png", dir / "locked/out.png");
  lockFolder(dir / "locked");
  const auto run = runHost(
      {"render", "--param", "1001=2", "in.png", "locked/out.png", "--log", "else.log"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::is_symlink(dir / "locked/out.png"));
  auto keyed = readPNG((dir / "open/target.png").string(), nullptr);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->width, 12);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "open"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"target.png"});
}

// The custom view's picture replaces its file as a rendered frame does: through a link, keeping
// the file's mode, and on failure with the reason, nothing made and the file as it was.
TEST_F(RenderChecks, TheViewsPictureReplacesItsFileWholeOrNotAtAll) {
  const fs::path dir = caseFolder("view");
  std::ofstream(dir / "picture.png") << "old";
  ASSERT_EQ(::chmod((dir / "picture.png").c_str(), 0640), 0);
  fs::create_symlink("picture.png", dir / "link.png");
  fs::create_symlink("gone.png", dir / "dangling.png");

  const auto written = runHost({"view", "99", "--png", "link.png"}, dir);
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
  EXPECT_TRUE(readPNG((dir / "picture.png").string(), nullptr));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "picture.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  const std::string picture = readText(dir / "picture.png");

  const std::pair<const char*, std::string> failures[] = {
      {"missing/view.png", std::strerror(ENOENT)},
      {"dangling.png",
       "it is a symbolic link to gone.png, which does not exist; a link is written through only "
       "to an existing file"},
  };
  for (const auto& [path, reason] : failures) {
    SCOPED_TRACE(path);
    const auto run = runHost({"view", "99", "--png", path}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("mattora-host: cannot write " + std::string(path) + ": " + reason),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "gone.png"));
  EXPECT_EQ(readText(dir / "picture.png"), picture);
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
}

}  // namespace
}  // namespace host
