/*
 * Tracks temporary files and folders made inside a folder so they can be renamed to a final name,
 * discarded, or all removed. make() registers an entry as Creating before it creates the node,
 * then marks it Kept or drops it. commit() marks an entry Renaming and renames it outside the
 * lock. remove() sets closed_, after which make() and commit() fail with ECANCELED. Each entry
 * holds its own duplicate of the folder descriptor, shared with any rename still running, so the
 * folder stays reachable after the caller closes its descriptor.
 */
#include "host/TemporaryFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace host {

// Every descriptor and node released here outlives the guard that took it from the set, so
// that closing it, a system call, happens with the lock released.

int TemporaryFiles::create(int folder, const std::string& name, Key& key) {
  // The new file's descriptor, or -1 with errno set.
  return make(folder, name, key, false);
}

bool TemporaryFiles::makeFolder(int folder, const std::string& name, Key& key) {
  // make() returns 0, not a descriptor, for a folder it made.
  return make(folder, name, key, true) == 0;
}

// For example, stem "out" and suffix ".tmp" give "out.<six letters>.tmp". A random byte of 200
// picks index 200 % 62 = 14, which is 'E'. Returns nullopt if getrandom() delivers fewer than 6
// bytes.
std::optional<std::string> TemporaryFiles::uniqueName(const std::string& stem,
                                                      const std::string& suffix) {
  static constexpr char kLetters[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char random[6];
  if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return std::nullopt;
  std::string name = stem + ".";
  for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
  return name + suffix;
}

int TemporaryFiles::make(int folder, const std::string& name, Key& key, bool isFolder) {
  auto copy = std::make_shared<const xpc::UniqueFd>(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!copy->valid()) return -1;
  {
    std::lock_guard guard(lock_);
    if (closed_) {
      errno = ECANCELED;
      return -1;
    }
    // The entry is registered before the node exists, so a concurrent remove() can see it.
    key = next_++;
    entries_.emplace(key, Entry{copy, name, State::Creating, isFolder});
  }
  // O_EXCL makes creation fail when the name already exists, so an existing file is never taken
  // over.
  const int fd =
      isFolder ? (::mkdirat(folder, name.c_str(), 0700) == 0 ? 0 : -1)
               : ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // Saved before locking, which could change errno.
  const int reason = errno;
  Entries::node_type node;
  bool cancelled = false;
  {
    std::lock_guard guard(lock_);
    cancelled = closed_;
    if (fd >= 0 && !cancelled) {
      entries_.at(key).state = State::Kept;
      return fd;
    }
    node = entries_.extract(key);
  }
  if (cancelled && fd >= 0) {
    // Made after removeAll() took the set: no one else removes it.
    if (!isFolder) ::close(fd);
    ::unlinkat(folder, name.c_str(), isFolder ? AT_REMOVEDIR : 0);
  }
  errno = cancelled ? ECANCELED : reason;
  return -1;
}

bool TemporaryFiles::commit(Key key, const std::string& target) {
  std::shared_ptr<const xpc::UniqueFd> folder;
  std::string name;
  {
    std::lock_guard guard(lock_);
    auto kept = entries_.find(key);
    if (closed_ || kept == entries_.end()) {
      errno = ECANCELED;
      return false;
    }
    kept->second.state = State::Renaming;
    folder = kept->second.folder;
    name = kept->second.name;
  }
  // Standard renameat semantics: an existing target is replaced.
  const bool renamed = ::renameat(folder->get(), name.c_str(), folder->get(), target.c_str()) == 0;
  const int reason = errno;
  Entries::node_type node;
  std::lock_guard guard(lock_);
  auto kept = entries_.find(key);
  if (kept == entries_.end()) {
    // removeAll() took it meanwhile and removes its name: the rename either came first and
    // stands, or found the name gone.
    errno = renamed ? 0 : ECANCELED;
    return renamed;
  }
  // Once the entry is gone, no later discard or removal can unlink the committed name.
  if (renamed) {
    node = entries_.extract(kept);
    return true;
  }
  // Back to Kept, so the temporary name is still removed by discard() or remove().
  kept->second.state = State::Kept;
  errno = reason;
  return false;
}

void TemporaryFiles::discard(Key key) {
  Entries::node_type node;
  {
    std::lock_guard guard(lock_);
    node = entries_.extract(key);
  }
  // An unknown or already-taken key does nothing.
  if (node) node.mapped().unlink();
}

void TemporaryFiles::removeAll() { remove(false); }

void TemporaryFiles::removeAllAtEnd() { remove(true); }

void TemporaryFiles::remove(bool beingCreated) {
  std::vector<Entry> taken;
  {
    std::lock_guard guard(lock_);
    // From here on, make() and commit() refuse with ECANCELED.
    closed_ = true;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.state == State::Creating) {
        // Its creator still takes it out of the set when its call returns.
        if (beingCreated) taken.push_back(it->second);
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second));
      it = entries_.erase(it);
    }
  }
  // Errors are ignored; a folder is removed only if it is already empty.
  for (const Entry& entry : taken) entry.unlink();
}

void TemporaryFiles::Entry::unlink() const {
  ::unlinkat(folder->get(), name.c_str(), isFolder ? AT_REMOVEDIR : 0);
}

}  // namespace host
