#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>

#include "MemfdMappings.h"

namespace iosurface {

// How many mappings of this process show the memfd behind `fd`.
inline int mappingsOf(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return -1;
  const auto mappings = testsupport::memfdMappings(getpid());
  auto it = mappings.find(info.st_ino);
  return it == mappings.end() ? 0 : it->second;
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
