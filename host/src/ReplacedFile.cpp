#include "host/ReplacedFile.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/TemporaryFiles.h"

namespace host {

namespace {

namespace fs = std::filesystem;

FileError cannotWrite(const std::string& path, int code, const std::string& why = {}) {
  return {code, "cannot write " + path + ": " + (why.empty() ? std::strerror(code) : why)};
}

FileError stopped(const std::string& path) {
  return {ECANCELED, "writing " + path + " was stopped"};
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the symbolic link `name` in `folder` holds; empty when it cannot be read.
std::string linkText(int folder, const std::string& name) {
  char text[PATH_MAX];
  const ssize_t length = ::readlinkat(folder, name.c_str(), text, sizeof text);
  return length > 0 && std::size_t(length) < sizeof text ? std::string(text, std::size_t(length))
                                                         : std::string();
}

// The path of the file open as `fd`, as the kernel names it; none with errno set.
std::optional<std::string> pathOf(int fd) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t length = ::readlink(link, path, sizeof path);
  if (length <= 0 || std::size_t(length) >= sizeof path) return std::nullopt;
  return std::string(path, std::size_t(length));
}

// The longest file name the folder `fd` takes; 255, the usual limit, when the system does not
// say.
std::size_t nameLimitOf(int fd) {
  const long limit = ::fpathconf(fd, _PC_NAME_MAX);
  return limit > 0 ? std::size_t(limit) : 255;
}

// Creates the temporary beside the destination: "<stem>.XXXXXX.partial", X from [0-9A-Za-z],
// made exclusively through `files`. -1 with errno set when none can be made.
int createTemporary(const Destination& destination, TemporaryFiles& files,
                    TemporaryFiles::Key& key) {
  const std::string stem(temporaryStem(destination.name, nameLimitOf(destination.folder.get())));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto name = TemporaryFiles::uniqueName(stem, ".partial");
    if (!name) return -1;
    const int fd = files.create(destination.folder.get(), *name, key);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;  // with errno EEXIST
}

// Gives the new file `fd` the mode, owner and group of the file it replaces, as far as the
// system lets this process: a file kept private stays private.
void keepModeOf(const struct stat& replaced, int fd) {
  if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0)
    (void)!::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
  (void)!::fchmod(fd, replaced.st_mode & 07777);
}

}  // namespace

foundation::Result<Destination, FileError> locateDestination(const std::string& path) {
  const fs::path given(path);
  const std::string name = given.filename().string();
  if (name.empty() || name == "." || name == "..") return cannotWrite(path, EISDIR);
  Destination destination;
  destination.folderPath = given.parent_path().empty() ? "." : given.parent_path().string();
  destination.name = name;
  destination.folder.reset(
      ::open(destination.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!destination.folder.valid()) return cannotWrite(path, errno);
  const int folder = destination.folder.get();
  struct stat entry {};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return cannotWrite(path, errno);
    return destination;  // a new file
  }
  // The kernel follows the links: a link it refuses to follow is refused here too.
  xpc::UniqueFd target(::openat(folder, name.c_str(), O_PATH | O_CLOEXEC));
  if (!target.valid()) {
    const int code = errno;
    if (code == ENOENT && S_ISLNK(entry.st_mode))
      return cannotWrite(path, code,
                         "it is a symbolic link to " + linkText(folder, name) +
                             ", which does not exist; a link is written through only to an "
                             "existing file");
    return cannotWrite(path, code);
  }
  struct stat replaced {};
  if (::fstat(target.get(), &replaced) != 0) return cannotWrite(path, errno);
  // A finished file replaces by renaming over: never a device, a folder or anything else.
  if (!S_ISREG(replaced.st_mode)) return cannotWrite(path, EINVAL, "not a regular file");
  destination.replaced = replaced;
  if (sameFile(entry, replaced)) return destination;

  // A link: the file it leads to is replaced, in the folder that holds it.
  const auto real = pathOf(target.get());
  if (!real)
    return cannotWrite(
        path, errno,
        std::string("the file its link leads to cannot be found: ") + std::strerror(errno));
  const fs::path realPath(*real);
  destination.folderPath = realPath.parent_path().string();
  destination.name = realPath.filename().string();
  destination.folder.reset(
      ::open(destination.folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat there {};
  if (!destination.folder.valid() ||
      ::fstatat(destination.folder.get(), destination.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !sameFile(there, replaced))
    return cannotWrite(path, EAGAIN, "the file its link leads to moved while it was looked up");
  return destination;
}

std::string_view temporaryStem(std::string_view name, std::size_t limit) {
  constexpr std::size_t kSuffix = sizeof ".XXXXXX.partial" - 1;
  if (name.size() + kSuffix <= limit) return name;
  std::size_t keep = limit > kSuffix ? limit - kSuffix : 0;
  // A byte 10xxxxxx continues a character: the cut goes before the character's first byte.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep);
}

struct ReplacedFile::State {
  std::string path;  // as the caller named it, for messages
  Destination destination;
  std::unique_ptr<TemporaryFiles> ownFiles;  // when the caller gave no set
  TemporaryFiles* files = nullptr;
  TemporaryFiles::Key key = 0;
  xpc::UniqueFd file;  // the new file, open for writing until commit
  bool kept = false;   // the new file exists under its temporary name
};

ReplacedFile::ReplacedFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReplacedFile::ReplacedFile(ReplacedFile&&) noexcept = default;

ReplacedFile::~ReplacedFile() {
  if (!state_ || !state_->kept) return;
  state_->file.reset();
  state_->files->discard(state_->key);
}

foundation::Result<ReplacedFile, FileError> ReplacedFile::create(const std::string& path,
                                                                 TemporaryFiles* temporaries) {
  auto located = locateDestination(path);
  if (!located) return located.error();
  auto state = std::make_unique<State>();
  state->path = path;
  state->destination = std::move(*located);
  if (!temporaries) state->ownFiles = std::make_unique<TemporaryFiles>();
  state->files = temporaries ? temporaries : state->ownFiles.get();
  const int fd = createTemporary(state->destination, *state->files, state->key);
  if (fd < 0) {
    const int code = errno;
    if (code == ECANCELED) return stopped(path);
    if ((code == EACCES || code == EPERM) && state->destination.replaced)
      return cannotWrite(path, code,
                         std::string(std::strerror(code)) + ": the folder " +
                             state->destination.folderPath +
                             " must be writable, since the file is replaced by renaming a new "
                             "file over it");
    return cannotWrite(path, code);
  }
  state->file.reset(fd);
  state->kept = true;
  if (state->destination.replaced) keepModeOf(*state->destination.replaced, fd);
  return ReplacedFile(std::move(state));
}

foundation::Result<void, FileError> ReplacedFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(state_->file.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return cannotWrite(state_->path, written < 0 ? errno : EIO);
    bytes = bytes.subspan(std::size_t(written));
  }
  return {};
}

foundation::Result<void, FileError> ReplacedFile::commit() {
  // A file system may report a failed write only when the file is closed.
  if (::close(state_->file.release()) != 0) return cannotWrite(state_->path, errno);
  if (!state_->files->commit(state_->key, state_->destination.name)) {
    const int code = errno;
    if (code == ECANCELED) {
      state_->kept = false;  // removed by the interruption
      return stopped(state_->path);
    }
    return cannotWrite(state_->path, code);
  }
  state_->kept = false;
  return {};
}

foundation::Result<void, FileError> replaceFile(const std::string& path,
                                                std::span<const std::uint8_t> bytes,
                                                TemporaryFiles* temporaries) {
  auto file = ReplacedFile::create(path, temporaries);
  if (!file) return file.error();
  if (auto written = file->write(bytes); !written) return written.error();
  return file->commit();
}

}  // namespace host
