#pragma once

#include <mutex>
#include <set>
#include <string>

namespace host {

// The temporary files a program is writing, each to be renamed over the file it replaces once
// complete. An interrupted program removes them with removeAll() from whichever thread notices
// the interruption, wherever the writing threads are, and none is made after that.
// Thread-safe.
class TemporaryFiles {
 public:
  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  // Creates `path` exclusively (write only, close-on-exec, mode 0666 less the umask) and keeps
  // it. -1 with errno set when it cannot be made; ECANCELED once removeAll() has run.
  int create(const std::string& path);
  // Renames the kept `path` over `target` and forgets it. False with errno set when the rename
  // fails (the file is still kept) or ECANCELED after removeAll() (it is gone).
  bool commit(const std::string& path, const std::string& target);
  // Removes the kept `path` and forgets it.
  void discard(const std::string& path);
  // Removes every kept file; create and commit fail from now on.
  void removeAll();

 private:
  std::mutex lock_;  // guards kept_ and closed_; held across the file operations themselves
  std::set<std::string> kept_;
  bool closed_ = false;
};

}  // namespace host
