// How a written file replaces the file at its path: through links the kernel follows, in the
// folder found when the write began, keeping the replaced file's mode, under any name the file
// system takes, and never leaving a temporary behind, even when an interruption comes while
// the file system is busy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "FileRights.h"
#include "TestFrames.h"
#include "host/ImageFile.h"
#include "host/ReplacedFile.h"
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
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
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
// link stays. A hard link, by contrast, is broken: the other name keeps the old content
// (renaming a new file into place is what keeps the file whole).
TEST_F(ReplacingFiles, LinksAreWrittenThroughAndHardLinksBroken) {
  fs::create_symlink("shots/a.png", root_ / "latest.png");            // relative
  fs::create_symlink(root_ / "shots/b.png", root_ / "absolute.png");  // absolute
  fs::create_symlink("../latest.png", root_ / "shots/chain.png");     // a link to a link
  struct Case {
    const char* link;
    const char* target;
  };
  for (const Case& c : {Case{"latest.png", "shots/a.png"}, Case{"absolute.png", "shots/b.png"},
                        Case{"shots/chain.png", "shots/a.png"}}) {
    SCOPED_TRACE(c.link);
    std::ofstream(root_ / c.target) << "old";
    EXPECT_EQ(write(root_ / c.link), "");
    EXPECT_TRUE(fs::is_symlink(root_ / c.link));
    EXPECT_TRUE(holdsTheFrame(root_ / c.target));
  }

  std::ofstream(root_ / "one.png") << "old";
  fs::create_hard_link(root_ / "one.png", root_ / "two.png");
  EXPECT_EQ(write(root_ / "one.png"), "");
  EXPECT_TRUE(holdsTheFrame(root_ / "one.png"));
  EXPECT_EQ(text(root_ / "two.png"), "old");
  EXPECT_EQ(temporaries(), 0u);
}

// What cannot be replaced is refused with the reason, before anything is made: a link to no
// file is not written through (it would make a file where the link points, as cp refuses to),
// a rename must never take the place of anything but a plain file, and an existing file whose
// folder takes no new file cannot be replaced, however writable the file itself is.
TEST_F(ReplacingFiles, WhatCannotBeReplacedIsRefusedWithItsReason) {
  fs::create_symlink("shots/gone.png", root_ / "dangling.png");
  fs::create_symlink("nowhere/gone.png", root_ / "into-no-folder.png");
  fs::create_symlink("loop.png", root_ / "loop.png");
  fs::create_directories(root_ / "folder.png");
  ASSERT_EQ(::mkfifo((root_ / "fifo.png").c_str(), 0600), 0);
  fs::create_directories(root_ / "locked");
  std::ofstream(root_ / "locked/out.png") << "old";
  ASSERT_EQ(::chmod((root_ / "locked").c_str(), 0555), 0);
  struct Case {
    const char* path;
    std::string reason;  // after "cannot write PATH: "
    bool needsFilePermissions = false;
  };
  const Case cases[] = {
      {"dangling.png",
       "it is a symbolic link to shots/gone.png, which does not exist; a link is written through "
       "only to an existing file"},
      {"into-no-folder.png",
       "it is a symbolic link to nowhere/gone.png, which does not exist; a link is written "
       "through only to an existing file"},
      {"loop.png", std::strerror(ELOOP)},
      {"folder.png", "not a regular file"},
      {"fifo.png", "not a regular file"},
      {"missing/out.png", std::strerror(ENOENT)},
      {"locked/out.png",
       std::string(std::strerror(EACCES)) + ": the folder " + (root_ / "locked").string() +
           " must be writable, since the file is replaced by renaming a new file over it",
       true},
  };
  WithoutPermissionOverrides underFilePermissions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needsFilePermissions && !underFilePermissions.effective()) continue;
    const fs::path path = root_ / c.path;
    EXPECT_EQ(write(path), "cannot write " + path.string() + ": " + c.reason);
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    auto replaced = replaceFile(path.string(), bytes);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "cannot write " + path.string() + ": " + c.reason);
  }
  EXPECT_FALSE(fs::exists(root_ / "shots/gone.png"));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
  EXPECT_EQ(text(root_ / "locked/out.png"), "old");
  EXPECT_EQ(temporaries(), 0u);
}

// The new file is made and renamed in the folder found when the write began: a folder moved
// away and a link planted in its place, or a link pointed elsewhere, before the file is
// complete, redirect nothing.
TEST_F(ReplacingFiles, TheRenameStaysInTheFolderFoundWhenTheWriteBegan) {
  struct Case {
    const char* name;
    const char* written;                 // the path written
    std::function<void()> redirect;      // while the new file is being written
    const char* replaced;                // where the new file lands
    std::vector<const char*> untouched;  // files that keep their content
  };
  const Case cases[] = {
      {"the folder moved and a link planted in its place",
       "shots/a.png",
       [&] {
         fs::rename(root_ / "shots", root_ / "moved");
         fs::create_directory_symlink("elsewhere", root_ / "shots");
       },
       "moved/a.png",
       {}},
      {"the link pointed at another file",
       "latest.png",
       [&] {
         fs::remove(root_ / "latest.png");
         fs::create_symlink("shots/b.png", root_ / "latest.png");
       },
       "shots/a.png",
       {"shots/b.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* made : {"shots", "moved", "elsewhere", "latest.png"})
      fs::remove_all(root_ / made);
    fs::create_directories(root_ / "shots");
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(root_ / "shots/a.png") << "old a";
    std::ofstream(root_ / "shots/b.png") << "old b";
    fs::create_symlink("shots/a.png", root_ / "latest.png");
    auto file = ReplacedFile::create((root_ / c.written).string());
    ASSERT_TRUE(file) << file.error().message;
    const std::vector<std::uint8_t> bytes{'n', 'e', 'w'};
    ASSERT_TRUE(file->write(bytes));
    c.redirect();
    auto committed = file->commit();
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(text(root_ / c.replaced), "new");
    for (const char* path : c.untouched) EXPECT_EQ(text(root_ / path), "old b") << path;
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    EXPECT_EQ(temporaries(), 0u);
  }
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

// The cut that keeps a temporary's name within the folder's limit never splits a character:
// characters of two, three and four bytes, the cut at each of their bytes.
TEST(TemporaryNames, AreCutBeforeAWholeCharacter) {
  constexpr std::size_t kSuffix = sizeof ".XXXXXX.partial" - 1;
  EXPECT_EQ(temporaryStem("frame.png", 9 + kSuffix), "frame.png");
  EXPECT_EQ(temporaryStem("frame.png", 8 + kSuffix), "frame.pn");
  EXPECT_EQ(temporaryStem("frame.png", kSuffix - 1), "");
  for (const std::string character : {"\xc3\xa9", "\xe5\xad\x97", "\xf0\x9f\x8e\xac"}) {
    const std::string before = "ab", name = before + character + "cd.png";
    for (std::size_t cut = 0; cut <= character.size(); ++cut) {
      SCOPED_TRACE(std::to_string(character.size()) + "-byte character, cut after " +
                   std::to_string(cut) + " of its bytes");
      const bool whole = cut == character.size();
      EXPECT_EQ(temporaryStem(name, before.size() + cut + kSuffix),
                whole ? before + character : before);
    }
  }
}

// An interrupted program removes the temporaries in writing and the trial folders: none is
// left, and no write begins or completes after that, nor is a folder made.
TEST_F(ReplacingFiles, TemporariesRemovedAllAreGoneAndNoneIsMadeAfter) {
  TemporaryFiles files;
  const xpc::UniqueFd folder(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  TemporaryFiles::Key key = 0;
  const int fd = files.create(folder.get(), "a.partial", key);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A trial folder goes with the files; one discarded goes at once.
  TemporaryFiles::Key trial = 0, discarded = 0;
  ASSERT_TRUE(files.makeFolder(folder.get(), "trial", trial));
  ASSERT_TRUE(files.makeFolder(folder.get(), "discarded", discarded));
  EXPECT_TRUE(fs::is_directory(root_ / "trial"));
  files.discard(discarded);
  EXPECT_FALSE(fs::exists(root_ / "discarded"));
  files.removeAll();
  EXPECT_FALSE(fs::exists(root_ / "a.partial"));
  EXPECT_FALSE(fs::exists(root_ / "trial"));
  errno = 0;
  EXPECT_LT(files.create(folder.get(), "b.partial", key), 0);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_FALSE(fs::exists(root_ / "b.partial"));
  errno = 0;
  EXPECT_FALSE(files.makeFolder(folder.get(), "late", trial));
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_FALSE(fs::exists(root_ / "late"));
  std::ofstream(root_ / "out.png") << "old";
  EXPECT_EQ(write(root_ / "out.png", &files),
            "writing " + (root_ / "out.png").string() + " was stopped");
  EXPECT_EQ(text(root_ / "out.png"), "old");
  EXPECT_EQ(temporaries(), 0u);
}

// Holds each open of a file in `folder` inside the kernel until `reached` has run for the
// first of them, through fanotify's permission events, which need privileges not every test
// run has (see `unavailable`): an open stuck on a hung mount, made to order.
class HeldOpens {
 public:
  HeldOpens(const fs::path& folder, std::function<void()> reached) {
    events_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (events_ < 0 ||
        ::fanotify_mark(events_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        folder.c_str()) != 0 ||
        ::pipe2(cancel_, O_CLOEXEC) != 0) {
      unavailable = std::string("fanotify: ") + std::strerror(errno);
      return;
    }
    answerer_ = std::thread([this, reached = std::move(reached)] {
      bool first = true;
      for (;;) {
        pollfd ready[] = {{events_, POLLIN, 0}, {cancel_[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
        if (ready[1].revents) return;
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t length = ::read(events_, buffer, sizeof buffer);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
          if (first) reached();
          first = false;
          fanotify_response allow{event->fd, FAN_ALLOW};
          (void)!::write(events_, &allow, sizeof allow);
          if (event->fd >= 0) ::close(event->fd);
        }
      }
    });
  }
  ~HeldOpens() {
    if (answerer_.joinable()) {
      (void)!::write(cancel_[1], "x", 1);
      answerer_.join();
    }
    for (int fd : {events_, cancel_[0], cancel_[1]})
      if (fd >= 0) ::close(fd);
  }
  HeldOpens(const HeldOpens&) = delete;
  HeldOpens& operator=(const HeldOpens&) = delete;

  std::string unavailable;  // why opens cannot be held; empty when they are

 private:
  int events_ = -1;
  int cancel_[2] = {-1, -1};
  std::thread answerer_;
};

// The wind-down after a signal removes the temporaries at once, even while a writer is stuck
// in the file system creating one: it never waits for that writer. A removal that leaves the
// file being created to its creator finds it removed when the create returns; the process's end,
// whose creators never return, removes that file's name at once as well.
TEST_F(ReplacingFiles, RemovingAllNeverWaitsOnACreateInTheFileSystem) {
  struct Case {
    const char* name;
    void (TemporaryFiles::*remove)();
    bool leftToItsCreator;
  };
  const Case cases[] = {
      {"removeAll", &TemporaryFiles::removeAll, true},
      {"removeAllAtEnd", &TemporaryFiles::removeAllAtEnd, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "held");
    TemporaryFiles files;
    const xpc::UniqueFd folder(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const xpc::UniqueFd held(::open((root_ / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid() && held.valid());
    TemporaryFiles::Key kept = 0, stuck = 0;
    const int keptFd = files.create(folder.get(), "kept.partial", kept);
    ASSERT_GE(keptFd, 0);
    ::close(keptFd);

    // The create's return, through the kernel, is no synchronisation a race detector sees:
    // what the held open's handler sets is read under `lock`.
    std::mutex lock;
    std::condition_variable removed;
    bool removedAll = false, removedWhileHeld = false, keptGone = false, stuckLeft = false;
    std::thread remover;
    HeldOpens opens(root_ / "held", [&] {
      std::unique_lock guard(lock);
      remover = std::thread([&] {
        (files.*c.remove)();
        std::lock_guard removing(lock);
        removedAll = true;
        removed.notify_all();
      });
      // A bound only so that a removal that does wait cannot hang the test.
      removedWhileHeld =
          removed.wait_for(guard, std::chrono::seconds(60), [&] { return removedAll; });
      keptGone = !fs::exists(root_ / "kept.partial");
      stuckLeft = fs::exists(root_ / "held/stuck.partial");
    });
    if (!opens.unavailable.empty()) GTEST_SKIP() << opens.unavailable;
    errno = 0;
    EXPECT_LT(files.create(held.get(), "stuck.partial", stuck), 0);
    EXPECT_EQ(errno, ECANCELED);
    std::unique_lock guard(lock);
    std::thread finished = std::move(remover);
    guard.unlock();
    if (finished.joinable()) finished.join();
    guard.lock();
    EXPECT_TRUE(removedWhileHeld) << "the removal waited for the create";
    EXPECT_TRUE(keptGone);
    EXPECT_EQ(stuckLeft, c.leftToItsCreator);
    EXPECT_FALSE(fs::exists(root_ / "held/stuck.partial")) << "the late file was left";
    EXPECT_FALSE(files.commit(kept, "out.png"));
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_EQ(temporaries(), 0u);
  }
}

}  // namespace
}  // namespace host
