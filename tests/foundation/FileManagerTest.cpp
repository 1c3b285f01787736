/*
 * Tests the shared FileManager in a fresh folder made by mkdtemp for each test and removed with
 * all its contents afterwards. The cases check existence through links, folder creation with and
 * without parents, and removal that leaves link targets alone. They also check copies that refuse
 * to overwrite an existing item or to write through a link, and the code, domain and text each
 * failure reports. Errors come back through an optional Error pointer, which some calls leave out.
 */
#include "foundation/FileManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using foundation::Error;
using foundation::FileManager;

namespace {

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX in place with a unique suffix and creates the folder, returning null
    // on failure, which the ASSERT turns into a failed SetUp.
    char pattern[] = "/tmp/mattora-files-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Reads the whole file as bytes, so content comparisons are exact.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A reference to the process-wide manager; each test passes it paths under its own root.
  FileManager& files_ = FileManager::defaultManager();
  fs::path root_;
};

TEST_F(FileManagerTest, HomeFolderFollowsHOME) {
  // HOME is saved and put back, or unset, at the end, because the second setenv leaves a relative
  // value that later tests must not see.
  const char* saved = std::getenv("HOME");
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(files_.homeDirectoryForCurrentUser(), root_);
  ::setenv("HOME", "relative/home", 1);  // not usable: the password database answers
  // Only absoluteness is checked, since the folder the fallback gives differs from machine to
  // machine.
  EXPECT_TRUE(files_.homeDirectoryForCurrentUser().is_absolute());
  saved ? ::setenv("HOME", saved, 1) : ::unsetenv("HOME");
}

TEST_F(FileManagerTest, ExistenceCoversFilesFoldersAndLiveLinks) {
  write(root_ / "file", "x");
  // The dangling link points at a folder that is never made, so existence must follow links to
  // their targets; the live link counts and the dangling one does not.
  fs::create_directory_symlink(root_ / "missing", root_ / "dangling");
  fs::create_symlink(root_ / "file", root_ / "link");
  EXPECT_TRUE(files_.fileExistsAtPath(root_ / "file"));
  EXPECT_TRUE(files_.fileExistsAtPath(root_));
  EXPECT_TRUE(files_.fileExistsAtPath(root_ / "link"));
  EXPECT_FALSE(files_.fileExistsAtPath(root_ / "dangling"));
  EXPECT_FALSE(files_.fileExistsAtPath(root_ / "nothing"));
  EXPECT_FALSE(files_.fileExistsAtPath(""));
}

TEST_F(FileManagerTest, CreatesFoldersWithTheirParents) {
  fs::path deep = root_ / "a" / "b c" / "抠图";
  Error error;
  EXPECT_TRUE(files_.createDirectoryAtPath(deep, true, &error));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(files_.createDirectoryAtPath(deep, true, &error));  // existing folder: fine

  // Without the parents flag an existing folder is an error, kWriteFileExistsError, and a missing
  // parent gives kNoSuchFileError instead of being made.
  EXPECT_FALSE(files_.createDirectoryAtPath(deep, false, &error));
  EXPECT_EQ(error.code, FileManager::kWriteFileExistsError);
  EXPECT_FALSE(files_.createDirectoryAtPath(root_ / "x" / "y", false, &error));
  EXPECT_EQ(error.code, FileManager::kNoSuchFileError);

  write(root_ / "blocker", "file");
  // A plain file where a parent folder should be makes creation fail; reading it back shows it was
  // not replaced.
  EXPECT_FALSE(files_.createDirectoryAtPath(root_ / "blocker" / "inner", true, &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_FALSE(error.localizedDescription.empty());
  EXPECT_EQ(read(root_ / "blocker"), "file");
}

TEST_F(FileManagerTest, RemovesAFolderWithItsContentsButNothingLinkedFromIt) {
  write(root_ / "outside" / "keep.txt", "keep");
  fs::path folder = root_ / "MattoraAI";
  write(folder / "small.png", "s");
  write(folder / "sub" / "deeper" / "file", "f");
  // Both links inside the removed folder point outside it; removal must delete the links
  // themselves and leave keep.txt with its content.
  fs::create_directory_symlink(root_ / "outside", folder / "dirlink");
  fs::create_symlink(root_ / "outside" / "keep.txt", folder / "filelink");
  Error error;
  EXPECT_TRUE(files_.removeItemAtURL(folder, &error));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read(root_ / "outside" / "keep.txt"), "keep");

  // A link given as the item itself is removed as a link.
  fs::create_directory_symlink(root_ / "outside", root_ / "toplink");
  EXPECT_TRUE(files_.removeItemAtURL(root_ / "toplink", &error));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
}

TEST_F(FileManagerTest, RemovingAMissingItemFailsWithTheSystemText) {
  Error error;
  // The text names only the last path component, in curly quotes, and description() puts the
  // domain and Code=4 before it, so kNoSuchFileError must equal 4 here.
  EXPECT_FALSE(files_.removeItemAtURL(root_ / "CorvantaAI抠图", &error));
  EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
  EXPECT_EQ(error.code, FileManager::kNoSuchFileError);
  EXPECT_EQ(error.localizedDescription, "“CorvantaAI抠图” couldn’t be removed.");
  EXPECT_EQ(error.description(),
            "Error Domain=NSCocoaErrorDomain Code=4 \"“CorvantaAI抠图” couldn’t be removed.\"");
  EXPECT_FALSE(files_.removeItemAtURL(root_ / "CorvantaAI抠图"));  // no error place: fine
}

TEST_F(FileManagerTest, CopyNeverOverwrites) {
  // The 300000-byte source is later compared byte for byte against the successful copy; here the
  // existing destination must keep its content, and the message names the file and the
  // destination's folder.
  write(root_ / "src" / "large.png", std::string(300000, 'L'));
  write(root_ / "dst" / "large.png", "existing");
  Error error;
  EXPECT_FALSE(
      files_.copyItemAtPath(root_ / "src" / "large.png", root_ / "dst" / "large.png", &error));
  EXPECT_EQ(error.code, FileManager::kWriteFileExistsError);
  EXPECT_EQ(
      error.localizedDescription,
      "“large.png” couldn’t be copied to “dst” because an item with the same name already exists.");
  EXPECT_EQ(read(root_ / "dst" / "large.png"), "existing");

  // Nor through a link placed where the copy goes.
  write(root_ / "victim", "precious");
  // The copy must fail rather than write through the link, so victim is read back unchanged.
  fs::create_symlink(root_ / "victim", root_ / "dst" / "trap.png");
  EXPECT_FALSE(
      files_.copyItemAtPath(root_ / "src" / "large.png", root_ / "dst" / "trap.png", &error));
  EXPECT_EQ(read(root_ / "victim"), "precious");

  EXPECT_TRUE(
      files_.copyItemAtPath(root_ / "src" / "large.png", root_ / "dst" / "new.png", &error));
  EXPECT_EQ(read(root_ / "dst" / "new.png"), std::string(300000, 'L'));
}

TEST_F(FileManagerTest, CopyFailuresNameTheirCause) {
  write(root_ / "src" / "small.png", "s");
  struct Case {
    const char* name;
    fs::path source, destination;
    std::int64_t code;
  };
  // A missing source gives the read-side code and a missing destination folder the write-side one;
  // in both cases nothing appears at the destination and the description starts with the domain
  // and code prefix.
  const Case cases[] = {
      {"missing source", root_ / "src" / "absent.png", root_ / "dst.png",
       FileManager::kReadNoSuchFileError},
      {"missing folder", root_ / "src" / "small.png", root_ / "nofolder" / "small.png",
       FileManager::kNoSuchFileError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error error;
    EXPECT_FALSE(files_.copyItemAtPath(c.source, c.destination, &error));
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(fs::exists(c.destination));
    EXPECT_EQ(error.description().rfind("Error Domain=NSCocoaErrorDomain Code=", 0), 0u);
  }
}

TEST_F(FileManagerTest, CopiesFoldersRecursively) {
  write(root_ / "tree" / "a.txt", "a");
  write(root_ / "tree" / "sub" / "b.txt", "b");
  // alias is a relative link, which the copy must recreate as a link with the same relative target
  // instead of copying a.txt's content; copying onto the existing copy folder must then fail.
  fs::create_symlink("a.txt", root_ / "tree" / "alias");
  EXPECT_TRUE(files_.copyItemAtPath(root_ / "tree", root_ / "copy"));
  EXPECT_EQ(read(root_ / "copy" / "sub" / "b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(root_ / "copy" / "alias"));
  EXPECT_EQ(fs::read_symlink(root_ / "copy" / "alias"), "a.txt");
  EXPECT_FALSE(files_.copyItemAtPath(root_ / "tree", root_ / "copy"));
}

}  // namespace
