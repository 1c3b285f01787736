#pragma once

#include <filesystem>

// What the installer's self-restriction achieved.
enum class SandboxStatus {
  Enforced,     // writes are confined to the Movies folder (and /dev/null)
  Unsupported,  // the kernel offers no Landlock: nothing is restricted
  Failed,       // Landlock is there but the restriction could not be applied: nothing is
};

// Confines this process, and every process it starts from now on, to writing (creating,
// removing, renaming, truncating) only inside `home`/Movies, which is created when missing.
// Reading stays as the user's rights allow. Must run while the process has one thread: the
// restriction covers the calling thread and the threads and processes it creates afterwards.
SandboxStatus restrictWritesToMoviesFolder(const std::filesystem::path& home);
