// How a written frame replaces the file at its path: through links, keeping the replaced
// file's mode, under any name the file system takes, and never leaving a temporary behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TestFrames.h"
#include "host/ImageFile.h"
#include "host/TemporaryFiles.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class ReplacingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("replacing-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "shots");
    savedMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(savedMask_);
    fs::remove_all(root_);
  }

  // Writes the test frame to `path`; the reason when it fails.
  std::string write(const fs::path& path, TemporaryFiles* temporaries = nullptr) {
    std::string error;
    if (!writePNG(path.string(), codedFrame(6, 4), 8, &error, {}, temporaries)) return error;
    return {};
  }
  // Whether `path` holds the test frame, whole.
  static bool holdsTheFrame(const fs::path& path) {
    auto image = readPNG(path.string(), nullptr);
    return image && image->width == 6 && image->height == 4;
  }
  static std::string text(const fs::path& path) {
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    return content.str();
  }
  // Files in the folders under root_ whose names end in ".partial".
  std::size_t temporaries() const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      count += entry.path().string().ends_with(".partial");
    return count;
  }
  static unsigned mode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  fs::path root_;
  mode_t savedMask_ = 0;
};

TEST_F(ReplacingFiles, TheReplacedFileKeepsItsModeAndANewOneGetsTheUmasks) {
  for (unsigned kept : {0600u, 0640u, 0444u, 0755u}) {
    SCOPED_TRACE(kept);
    const fs::path out = root_ / "kept.png";
    std::ofstream(out) << "old";
    ASSERT_EQ(::chmod(out.c_str(), kept), 0);
    EXPECT_EQ(write(out), "");
    EXPECT_TRUE(holdsTheFrame(out));
    EXPECT_EQ(mode(out), kept);
    fs::remove(out);
  }
  EXPECT_EQ(write(root_ / "new.png"), "");
  EXPECT_EQ(mode(root_ / "new.png"), 0644u);
  EXPECT_EQ(temporaries(), 0u);
}

// A link is written through, as cp and image tools do: the file it names is replaced and the
// link stays; a dangling link makes its target. A hard link, by contrast, is broken: the
// other name keeps the old content (renaming a new file into place is what keeps the file
// whole).
TEST_F(ReplacingFiles, LinksAreWrittenThroughAndHardLinksBroken) {
  std::ofstream(root_ / "shots/a.png") << "old a";
  std::ofstream(root_ / "shots/b.png") << "old b";
  fs::create_symlink("shots/a.png", root_ / "latest.png");            // relative
  fs::create_symlink(root_ / "shots/b.png", root_ / "absolute.png");  // absolute
  fs::create_symlink("../latest.png", root_ / "shots/chain.png");     // a link to a link
  fs::create_symlink("shots/c.png", root_ / "dangling.png");
  struct Case {
    const char* link;
    const char* target;
  };
  for (const Case& c :
       {Case{"latest.png", "shots/a.png"}, Case{"absolute.png", "shots/b.png"},
        Case{"shots/chain.png", "shots/a.png"}, Case{"dangling.png", "shots/c.png"}}) {
    SCOPED_TRACE(c.link);
    fs::remove(root_ / c.target);
    std::ofstream(root_ / c.target) << "old";
    if (std::string(c.link) == "dangling.png") fs::remove(root_ / c.target);
    EXPECT_EQ(write(root_ / c.link), "");
    EXPECT_TRUE(fs::is_symlink(root_ / c.link));
    EXPECT_TRUE(holdsTheFrame(root_ / c.target));
    EXPECT_EQ(fs::weakly_canonical(replacedFile((root_ / c.link).string())),
              fs::canonical(root_ / c.target));
  }

  std::ofstream(root_ / "one.png") << "old";
  fs::create_hard_link(root_ / "one.png", root_ / "two.png");
  EXPECT_EQ(write(root_ / "one.png"), "");
  EXPECT_TRUE(holdsTheFrame(root_ / "one.png"));
  EXPECT_EQ(text(root_ / "two.png"), "old");
  EXPECT_EQ(temporaries(), 0u);
}

// The temporary file's name adds a suffix; a name the file system takes is never refused for
// it, however long, in bytes or in characters of several bytes.
TEST_F(ReplacingFiles, EveryNameTheFileSystemTakesCanBeWritten) {
  const long limit = ::pathconf(root_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 20);
  std::string cjk;  // three bytes a character
  while (cjk.size() + 3 + 4 <= std::size_t(limit)) cjk += "\xe5\xad\x97";
  for (const std::string& name :
       {std::string(std::size_t(limit) - 4, 'n') + ".png",
        std::string(std::size_t(limit) - 18, 'm') + ".png", cjk + ".png"}) {
    SCOPED_TRACE(name.size());
    EXPECT_EQ(write(root_ / name), "");
    EXPECT_TRUE(holdsTheFrame(root_ / name));
  }
  EXPECT_EQ(temporaries(), 0u);
}

// An interrupted program removes the temporaries in writing: none is left, and no write
// begins or completes after that.
TEST_F(ReplacingFiles, TemporariesRemovedAllAreGoneAndNoneIsMadeAfter) {
  TemporaryFiles files;
  const int fd = files.create((root_ / "a.partial").string());
  ASSERT_GE(fd, 0);
  ::close(fd);
  files.removeAll();
  EXPECT_FALSE(fs::exists(root_ / "a.partial"));
  errno = 0;
  EXPECT_LT(files.create((root_ / "b.partial").string()), 0);
  EXPECT_EQ(errno, ECANCELED);
  std::ofstream(root_ / "out.png") << "old";
  EXPECT_EQ(write(root_ / "out.png", &files),
            "writing " + (root_ / "out.png").string() + " was stopped");
  EXPECT_EQ(text(root_ / "out.png"), "old");
  EXPECT_EQ(temporaries(), 0u);
}

}  // namespace
}  // namespace host
