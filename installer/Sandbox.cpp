/*
 * Confines this process's writes with Landlock. It asks the kernel which Landlock ABI it offers,
 * builds a ruleset that handles every write right of that version, grants them all beneath
 * home/Movies and plain writes to /dev/null, and enforces the ruleset on itself. Movies is created
 * first because the restricted process could not create it afterwards.
 */
#include "Sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Rights newer than the build's kernel headers.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

// Every right that changes the file system, for the kernel's Landlock version.
std::uint64_t writeRights(long abi) {
  std::uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                         LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                         LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                         LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                         LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  // REFER arrives with ABI 2 and TRUNCATE with ABI 3. Older kernels reject a ruleset naming rights
  // they do not know, so abi 1 handles only the ten base rights.
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

bool allow(int ruleset, const char* path, std::uint64_t rights) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  bool added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
  close(fd);
  return added;
}

}  // namespace

SandboxStatus restrictWritesToMoviesFolder(const std::filesystem::path& home) {
  // A null attribute with the VERSION flag returns the ABI version; a negative result means
  // Landlock is absent or disabled.
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 0) return SandboxStatus::Unsupported;

  const std::filesystem::path movies = home / "Movies";
  if (mkdir(movies.c_str(), 0755) != 0 && errno != EEXIST) return SandboxStatus::Failed;

  const std::uint64_t rights = writeRights(abi);
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = rights;
  int ruleset =
      static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) return SandboxStatus::Failed;
  // REFER may only be granted beneath a folder; /dev/null gets plain writes.
  bool ok = allow(ruleset, movies.c_str(), rights) &&
            allow(ruleset, "/dev/null",
                  LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0));
  // restrict_self is refused to an unprivileged process without no-new-privs, so that flag is set
  // first; a failed rule skips both steps.
  ok = ok && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
       syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  close(ruleset);
  return ok ? SandboxStatus::Enforced : SandboxStatus::Failed;
}
