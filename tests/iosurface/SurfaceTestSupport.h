#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace iosurface {

// How many mappings of this process show the memfd behind `fd`.
inline int mappingsOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, path;
    unsigned long long inode = 0;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (inode == info.st_ino && path.starts_with("/memfd:")) ++count;
  }
  return count;
}

// A sealed memfd of `size` bytes, sparse: no page of it exists until written.
inline int sparseSurfaceMemory(std::size_t size) {
  int fd = memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return -1;
  return fd;
}

}  // namespace iosurface
