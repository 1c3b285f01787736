#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "xpc/Object.h"

namespace host {

// The temporary files a program is writing, each to be renamed over the file it replaces once
// complete. An interrupted program removes them with removeAll() from whichever thread notices
// the interruption, wherever the writing threads are, and none is made or put in place after
// that. No file system call is made under the lock, so removeAll() never waits on a writer
// stuck in one (an open on a hung network mount): a file whose creation finishes after
// removeAll() is removed by its creator. Thread-safe.
class TemporaryFiles {
 public:
  // One kept file, as create() names it.
  using Key = std::uint64_t;

  TemporaryFiles() = default;
  TemporaryFiles(const TemporaryFiles&) = delete;
  TemporaryFiles& operator=(const TemporaryFiles&) = delete;

  // Creates `name` exclusively in the folder `folder` (a descriptor, borrowed: the set keeps
  // a copy of its own), write only, close-on-exec, mode 0666 less the umask, and keeps it as
  // *key. Its descriptor, or -1 with errno set; ECANCELED once removeAll() has begun, the file
  // then removed again.
  int create(int folder, const std::string& name, Key& key);
  // Renames the kept file over `target` in its folder and forgets it. False with errno set
  // when the rename fails (the file is still kept), or ECANCELED once removeAll() has begun
  // (the file is gone).
  bool commit(Key key, const std::string& target);
  // Removes the kept file and forgets it; nothing once removeAll() has taken it.
  void discard(Key key);
  // Removes every kept file; create and commit fail from now on. A file being created is
  // left to its creator, which removes it when its call returns.
  void removeAll();
  // removeAll(), for a process about to end, whose creators will not return: also removes the
  // names of the files being created (each unique and made exclusively, so the name is no one
  // else's), as far as the create has made them by then.
  void removeAllAtEnd();

 private:
  enum class State { Creating, Kept, Renaming };
  struct Entry {
    std::shared_ptr<const xpc::UniqueFd> folder;  // shared with a rename in progress
    std::string name;
    State state = State::Creating;
  };
  using Entries = std::map<Key, Entry>;

  // removeAll(), and with `beingCreated` also the files being created.
  void remove(bool beingCreated);

  std::mutex lock_;  // guards entries_, next_ and closed_; no system call is made under it
  Entries entries_;
  Key next_ = 0;
  bool closed_ = false;
};

}  // namespace host
