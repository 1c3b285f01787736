#include "host/TemporaryFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace host {

int TemporaryFiles::create(const std::string& path) {
  std::lock_guard guard(lock_);
  if (closed_) {
    errno = ECANCELED;
    return -1;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) kept_.insert(path);
  return fd;
}

bool TemporaryFiles::commit(const std::string& path, const std::string& target) {
  std::lock_guard guard(lock_);
  if (closed_) {
    errno = ECANCELED;
    return false;
  }
  if (std::rename(path.c_str(), target.c_str()) != 0) return false;
  kept_.erase(path);
  return true;
}

void TemporaryFiles::discard(const std::string& path) {
  std::lock_guard guard(lock_);
  if (kept_.erase(path)) ::unlink(path.c_str());
}

void TemporaryFiles::removeAll() {
  std::lock_guard guard(lock_);
  closed_ = true;
  for (const auto& path : kept_) ::unlink(path.c_str());
  kept_.clear();
}

}  // namespace host
