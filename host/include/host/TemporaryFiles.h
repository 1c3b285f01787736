#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "xpc/Object.h"

namespace host {

// The temporary files a program is writing, each to be renamed over the file it replaces once
// complete, and the trial files and folders its checks make. An interrupted program removes them
// with removeAll() from whichever thread notices the interruption, wherever the writing threads
// are, and none is made or put in place after that. No file system call is made under the lock, so
// removeAll() never waits on a writer stuck in one (an open on a hung network mount): a file whose
// creation finishes after removeAll() is removed by its creator. Thread-safe.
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
  // create() for a folder (mode 0700 less the umask), kept until discarded or removed, which
  // removes it while it is empty: true, or false with errno set.
  bool makeFolder(int folder, const std::string& name, Key& key);
  // "<stem>.XXXXXX<suffix>", X from [0-9A-Za-z] drawn from the system's random source: a name
  // for create() or makeFolder() that no other writer picks; none when the source fails.
  static std::optional<std::string> uniqueName(const std::string& stem, const std::string& suffix);
  // Renames the kept file over `target` in its folder and forgets it. False with errno set
  // when the rename fails (the file is still kept), or ECANCELED once removeAll() has begun
  // (the file is gone).
  bool commit(Key key, const std::string& target);
  // Removes the kept file and forgets it; nothing once removeAll() has taken it.
  void discard(Key key);
  // Removes every kept file and folder; create, makeFolder and commit fail from now on. A file
  // being created is left to its creator, which removes it when its call returns.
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
    bool isFolder = false;

    // Removes the file, or the folder while empty, best effort.
    void unlink() const;
  };
  using Entries = std::map<Key, Entry>;

  // create() or makeFolder().
  int make(int folder, const std::string& name, Key& key, bool isFolder);
  // removeAll(), and with `beingCreated` also the files being created.
  void remove(bool beingCreated);

  std::mutex lock_;  // guards entries_, next_ and closed_; no system call is made under it
  Entries entries_;
  Key next_ = 0;
  bool closed_ = false;
};

}  // namespace host
