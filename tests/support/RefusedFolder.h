#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace testsupport {

// A place where no folder can be made, even by root: /sys takes none from mkdir.
inline constexpr const char* kUnmakeableFolder = "/sys/mattora-host-test";

// Why the system refuses to make the folder `path`, in its own words; none when it makes it
// (the folder is removed again), so that a test can skip a case this system allows.
inline std::optional<std::string> whyFolderIsRefused(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    ::rmdir(path.c_str());
    return std::nullopt;
  }
  return std::string(std::strerror(errno));
}

}  // namespace testsupport
