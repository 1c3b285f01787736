/*
 * Wraps POSIX file calls and turns their errno into NSCocoaErrorDomain errors whose messages quote
 * only the last path component. Removal walks folders by descriptor through removeEntry. Copying
 * recurses through copyTree, and copyFile creates each destination exclusively. Each public method
 * returns false on failure and passes an Error to storeError. errno is saved right after the
 * failing call, before later calls can change it.
 */
#include "foundation/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace foundation {
namespace {

constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";

// The name as the platform's messages quote it: the last path component.
std::string displayName(const std::filesystem::path& path) {
  auto name = path.filename();
  if (name.empty()) name = path.parent_path().filename();
  return name.empty() ? path.string() : name.string();
}

std::string quoted(const std::filesystem::path& path) { return "“" + displayName(path) + "”"; }

Error cocoaError(std::int64_t code, std::string description) {
  return Error{kCocoaDomain, code, std::move(description)};
}

// Errors of writing (creating) `path`, by errno.
Error saveError(int err, const std::filesystem::path& path) {
  const std::string name = quoted(path), folder = quoted(path.parent_path());
  switch (err) {
    case EACCES:
    case EPERM:
      return cocoaError(
          FileManager::kWriteNoPermissionError,
          "You don’t have permission to save the file " + name + " in the folder " + folder + ".");
    case EEXIST:
      return cocoaError(FileManager::kWriteFileExistsError,
                        "The file " + name + " couldn’t be saved in the folder " + folder +
                            " because a file with the same name already exists.");
    case ENOSPC:
    case EDQUOT:
      return cocoaError(
          FileManager::kWriteOutOfSpaceError,
          "The file " + name + " couldn’t be saved because there isn’t enough space.");
    case EROFS:
      return cocoaError(FileManager::kWriteVolumeReadOnlyError,
                        "The file " + name + " couldn’t be saved because the volume is read only.");
    case ENOENT:
      return cocoaError(FileManager::kNoSuchFileError, "The folder " + folder + " doesn’t exist.");
    default:
      return cocoaError(FileManager::kWriteUnknownError,
                        "The file " + name + " couldn’t be saved in the folder " + folder + ".");
  }
}

// Maps unlink/rmdir errno values to removal errors; anything unlisted becomes the generic removal
// error.
Error removeError(int err, const std::filesystem::path& path) {
  const std::string name = quoted(path);
  switch (err) {
    case ENOENT:
      return cocoaError(FileManager::kNoSuchFileError, name + " couldn’t be removed.");
    case EACCES:
    case EPERM:
      return cocoaError(
          FileManager::kWriteNoPermissionError,
          name + " couldn’t be removed because you don’t have permission to access it.");
    case EROFS:
      return cocoaError(FileManager::kWriteVolumeReadOnlyError,
                        name + " couldn’t be removed because the volume is read only.");
    default:
      return cocoaError(FileManager::kWriteUnknownError, name + " couldn’t be removed.");
  }
}

// Maps copy errno values; the message names the source and the destination's folder.
Error copyError(int err, const std::filesystem::path& source,
                const std::filesystem::path& destination) {
  const std::string from = quoted(source), folder = quoted(destination.parent_path());
  switch (err) {
    case EEXIST:
      return cocoaError(FileManager::kWriteFileExistsError,
                        from + " couldn’t be copied to " + folder +
                            " because an item with the same name already exists.");
    case ENOENT:
    case ENOTDIR:
      return cocoaError(
          FileManager::kNoSuchFileError,
          from + " couldn’t be copied to " + folder +
              " because either the former doesn’t exist, or the folder containing the "
              "latter doesn’t exist.");
    case EACCES:
    case EPERM:
      return cocoaError(
          FileManager::kWriteNoPermissionError,
          from + " couldn’t be copied because you don’t have permission to access " + folder + ".");
    case ENOSPC:
    case EDQUOT:
      return cocoaError(
          FileManager::kWriteOutOfSpaceError,
          from + " couldn’t be copied to " + folder + " because there isn’t enough space.");
    case EROFS:
      return cocoaError(
          FileManager::kWriteVolumeReadOnlyError,
          from + " couldn’t be copied to " + folder + " because the volume is read only.");
    default:
      return cocoaError(FileManager::kWriteUnknownError,
                        from + " couldn’t be copied to " + folder + ".");
  }
}

// Removes the entry `name` of the folder open as `dirfd`. Folders are opened with O_NOFOLLOW
// and walked by descriptor, so a symbolic link is only ever unlinked, never entered, even if
// it replaces a folder while the walk runs. Returns 0 or the first errno met.
int removeEntry(int dirfd, const char* name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW stats the link itself, so a link to a folder takes the unlink branch.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 ? 0 : errno;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    int err = errno;
    close(fd);
    return err;
  }
  // Names are gathered before any removal, so the stream is not read while entries disappear.
  std::vector<std::string> children;
  while (dirent* entry = readdir(dir)) {
    std::string child = entry->d_name;
    if (child != "." && child != "..") children.push_back(std::move(child));
  }
  int first = 0;
  // Removal goes on past failures, keeping only the first errno. The folder is then left in place,
  // since it cannot be empty.
  for (const auto& child : children) {
    int err = removeEntry(fd, child.c_str());
    if (err && !first) first = err;
  }
  closedir(dir);  // closes fd
  if (first) return first;
  // Only a folder whose children all went is removed.
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Copies one regular file into a destination created exclusively. Returns 0 or errno; a
// partly written destination is removed again.
int copyFile(const std::filesystem::path& source, const std::filesystem::path& destination,
             mode_t mode) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL fails with EEXIST if the destination exists, and O_NOFOLLOW refuses a link there. The
  // mode keeps permission bits only, and the umask still applies.
  int out =
      open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int err = errno;
    close(in);
    return err;
  }
  int err = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      err = errno;
      break;
    }
    if (got == 0) break;
    // Loops because write may take only part of the buffer; EINTR retries the same write.
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        err = errno;
        break;
      }
      done += wrote;
    }
    if (err) break;
  }
  // A failing close is an error too, since delayed write errors can surface only there.
  if (close(out) != 0 && !err) err = errno;
  close(in);
  // The destination was created by this call, so removing it on error touches nothing that existed
  // before.
  if (err) unlink(destination.c_str());
  return err;
}

int copyTree(const std::filesystem::path& source, const std::filesystem::path& destination) {
  struct stat st;
  // lstat so a link is copied as a link with the same target text, never followed.
  if (lstat(source.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    // The extra byte lets readlink fill the whole target, whose length st_size gives.
    std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
    ssize_t length = readlink(source.c_str(), target.data(), target.size());
    if (length < 0) return errno;
    return symlink(std::string(target.data(), static_cast<size_t>(length)).c_str(),
                   destination.c_str()) == 0
               ? 0
               : errno;
  }
  if (!S_ISDIR(st.st_mode)) return copyFile(source, destination, st.st_mode);
  // The owner always gets rwx so the children can be created inside; an existing destination fails
  // with EEXIST.
  if (mkdir(destination.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return errno;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    // Stops at the first failing entry, leaving what was already copied.
    if (int err = copyTree(entry.path(), destination / entry.path().filename())) return err;
  }
  return ec ? ec.value() : 0;
}

}  // namespace

FileManager& FileManager::defaultManager() {
  // Allocated once on first use and never deleted.
  static FileManager* manager = new FileManager;
  return *manager;
}

std::filesystem::path FileManager::homeDirectoryForCurrentUser() const {
  // HOME counts only when absolute; otherwise the password database entry is used, and "/" is the
  // last resort.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

bool FileManager::fileExistsAtPath(const std::filesystem::path& path) const {
  struct stat st;
  // stat follows links, so a dangling link reports false; an empty path is always false.
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

bool FileManager::createDirectoryAtPath(const std::filesystem::path& path, bool intermediates,
                                        Error* error) const {
  if (!intermediates) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    storeError(error, saveError(errno, path));
    return false;
  }
  std::filesystem::path partial;
  // "/a/b/../c" normalizes to "/a/c" and tries "/", "/a", "/a/c". An existing folder is passed
  // over, but a file in the way reports EEXIST on that component.
  for (const auto& component : path.lexically_normal()) {
    if (component.empty()) continue;
    partial /= component;
    if (mkdir(partial.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    storeError(error, saveError(err == EEXIST ? EEXIST : err, partial == path ? path : partial));
    return false;
  }
  return true;
}

bool FileManager::removeItemAtURL(const std::filesystem::path& url, Error* error) const {
  std::filesystem::path path = url;
  // "folder/" has an empty filename, so its parent "folder" is the item to remove.
  while (path.has_filename() == false && path.has_parent_path() && path != path.root_path()) {
    path = path.parent_path();  // "folder/" names the folder itself
  }
  // A bare name is resolved against the current folder.
  const std::string parent = path.parent_path().empty() ? "." : path.parent_path().string();
  int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = dirfd < 0 ? errno : removeEntry(dirfd, path.filename().c_str());
  if (dirfd >= 0) close(dirfd);
  if (err == 0) return true;
  // The message quotes the path as the caller gave it, not the trimmed one.
  storeError(error, removeError(err, url));
  return false;
}

bool FileManager::copyItemAtPath(const std::filesystem::path& source,
                                 const std::filesystem::path& destination, Error* error) const {
  struct stat st;
  // A missing source gets its own read error; other lstat failures use the copy messages.
  if (lstat(source.c_str(), &st) != 0) {
    int err = errno;
    storeError(error, err == ENOENT
                          ? cocoaError(kReadNoSuchFileError,
                                       "The file " + quoted(source) +
                                           " couldn’t be opened because there is no such file.")
                          : copyError(err, source, destination));
    return false;
  }
  if (int err = copyTree(source, destination)) {
    storeError(error, copyError(err, source, destination));
    return false;
  }
  return true;
}

}  // namespace foundation
