#pragma once

#include <filesystem>
#include <string>

#include "foundation/Error.h"

namespace foundation {

// The file operations of the platform's file manager, on local paths (a file URL is its path
// here). Failures come back as NSCocoaErrorDomain errors with the platform's codes and
// user-facing descriptions. Stateless; safe from any thread.
class FileManager {
 public:
  // NSCocoaErrorDomain codes used below.
  static constexpr std::int64_t kNoSuchFileError = 4;             // NSFileNoSuchFileError
  static constexpr std::int64_t kReadNoSuchFileError = 260;       // NSFileReadNoSuchFileError
  static constexpr std::int64_t kReadNoPermissionError = 257;     // NSFileReadNoPermissionError
  static constexpr std::int64_t kWriteUnknownError = 512;         // NSFileWriteUnknownError
  static constexpr std::int64_t kWriteNoPermissionError = 513;    // NSFileWriteNoPermissionError
  static constexpr std::int64_t kWriteFileExistsError = 516;      // NSFileWriteFileExistsError
  static constexpr std::int64_t kWriteOutOfSpaceError = 640;      // NSFileWriteOutOfSpaceError
  static constexpr std::int64_t kWriteVolumeReadOnlyError = 642;  // NSFileWriteVolumeReadOnlyError

  static FileManager& defaultManager();

  // The current user's home folder: $HOME when set and absolute, else the password database's.
  std::filesystem::path homeDirectoryForCurrentUser() const;

  // True when anything (file, folder, or a symbolic link whose target exists) is at `path`.
  bool fileExistsAtPath(const std::filesystem::path& path) const;

  // Creates the folder (and, with `intermediates`, every missing parent) with default
  // permissions. With intermediates an existing folder is success; without, it is an error.
  bool createDirectoryAtPath(const std::filesystem::path& path, bool intermediates,
                             Error* error = nullptr) const;

  // Removes the item at `url` (a folder with all its contents). Symbolic links inside are
  // removed as links: nothing outside the folder is touched. Missing item: error 4.
  bool removeItemAtURL(const std::filesystem::path& url, Error* error = nullptr) const;

  // Copies the file (or folder, recursively) at `source` to `destination`, which must not exist:
  // every file is created exclusively, so an existing destination fails with error 516 and is
  // left untouched. A half-written file is removed on failure.
  bool copyItemAtPath(const std::filesystem::path& source, const std::filesystem::path& destination,
                      Error* error = nullptr) const;
};

}  // namespace foundation
