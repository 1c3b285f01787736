#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace host {

class TemporaryFiles;

// Why a file could not be written: the system's error number (ECANCELED when the program's
// temporary files were removed by an interruption) and a message naming the file and the
// reason.
struct FileError {
  int code = 0;
  std::string message;
};

// Where a write of a path lands, as the kernel resolves the path now: the folder that holds
// the file replaced, held open, so that what is made and renamed there stays there whatever
// the path names later.
struct Destination {
  xpc::UniqueFd folder;                 // an O_PATH descriptor of the folder
  std::string folderPath;               // the folder's path, for messages
  std::string name;                     // the replaced file's name in the folder
  std::optional<struct stat> replaced;  // the file replaced; none for a new file
};

// The destination of a write of `path`: `path` itself when it is no symbolic link, else the
// file its links lead to, followed by the kernel (under its protections of links in shared
// folders). Refused, with the reason: a missing folder, a link to no file (as cp refuses to
// write through a dangling link), and anything but a plain file to replace.
foundation::Result<Destination, FileError> locateDestination(const std::string& path);

// The start of `name` that a temporary file's name beside it keeps ("<stem>.XXXXXX.partial"):
// all of it when that takes at most `limit` bytes, else as much as fits, cut before a whole
// UTF-8 character, so that every name a folder takes can be written.
std::string_view temporaryStem(std::string_view name, std::size_t limit);

// A new file being written to replace the destination of a path in one step: made under a name
// of its own beside the file it replaces ("<name>.XXXXXX.partial", created exclusively) and
// renamed over it once complete and closed, so that the file holds one whole file whichever
// of several writers finishes last, and a failed or abandoned write leaves nothing behind.
// The new file gets the mode, owner and group of the file it replaces (owner and group where
// the system allows it), a new one 0666 less the umask. A rename breaks hard links to the
// replaced file; nothing is synced to the disk. Owns the new file until commit(); one thread
// at a time.
class ReplacedFile {
 public:
  // Begins replacing the destination of `path`, which messages name. The temporary file is
  // kept by `temporaries` while it exists, so that an interrupted program removes it, or by a
  // set of its own when none is given.
  static foundation::Result<ReplacedFile, FileError> create(const std::string& path,
                                                            TemporaryFiles* temporaries = nullptr);
  ReplacedFile(ReplacedFile&&) noexcept;
  ReplacedFile& operator=(ReplacedFile&&) = delete;
  // Removes the new file unless it was committed.
  ~ReplacedFile();

  // Appends `bytes` to the new file; the system's reason when they cannot be written.
  foundation::Result<void, FileError> write(std::span<const std::uint8_t> bytes);
  // Closes the new file and renames it over the one it replaces. On failure the new file is
  // removed; ECANCELED when an interruption removed it first.
  foundation::Result<void, FileError> commit();

 private:
  struct State;
  explicit ReplacedFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Replaces the destination of `path` with `bytes`, through a ReplacedFile.
foundation::Result<void, FileError> replaceFile(const std::string& path,
                                                std::span<const std::uint8_t> bytes,
                                                TemporaryFiles* temporaries = nullptr);

}  // namespace host
