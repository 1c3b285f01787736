#pragma once

// Root's rights that override file permissions (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), set
// aside so that a test can see a file's mode refuse what it refuses everyone else. Without
// those rights both helpers change nothing.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace host {

inline constexpr std::uint32_t kPermissionOverrides =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Clears the overriding rights from the calling thread's effective set while it lives; the
// thread keeps them in its permitted set and has them back afterwards.
class WithoutPermissionOverrides {
 public:
  WithoutPermissionOverrides() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~kPermissionOverrides;
    changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverrides() {
    if (changed_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverrides(const WithoutPermissionOverrides&) = delete;
  WithoutPermissionOverrides& operator=(const WithoutPermissionOverrides&) = delete;

  // Whether the thread now acts under file permissions.
  bool effective() {
    __user_cap_data_struct now[2] = {};
    return ::syscall(SYS_capget, &header_, now) == 0 &&
           (now[0].effective & kPermissionOverrides) == 0;
  }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool changed_ = false;
};

// Takes the overriding rights out of the programs this process starts from now on (their
// capability bounding set), for good. Whether those programs act under file permissions.
inline bool startProgramsWithoutPermissionOverrides() {
  for (int right : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    if (::prctl(PR_CAPBSET_READ, right) == 1) ::prctl(PR_CAPBSET_DROP, right);
  return ::geteuid() != 0 || (::prctl(PR_CAPBSET_READ, CAP_DAC_OVERRIDE) == 0 &&
                              ::prctl(PR_CAPBSET_READ, CAP_DAC_READ_SEARCH) == 0);
}

}  // namespace host
