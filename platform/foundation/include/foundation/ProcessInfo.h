#pragma once

#include <cstdint>

namespace foundation {

struct OperatingSystemVersion {
  std::int64_t majorVersion = 0;
  std::int64_t minorVersion = 0;
  std::int64_t patchVersion = 0;
};

// The platform version the system reports. Our layers implement a recent version by default
// (14.0.0); MATTORA_OS_VERSION="major.minor[.patch]" in the environment, or the test hook
// below, replaces it so that the paths for older systems can be exercised.
OperatingSystemVersion operatingSystemVersion();
bool isOperatingSystemAtLeastVersion(OperatingSystemVersion version);

// Test hook: a version for this process from now on; null restores the default.
void setOperatingSystemVersionForTesting(const OperatingSystemVersion* version);

// Seconds since 2001-01-01 00:00:00 UTC, from the wall clock.
double CFAbsoluteTimeGetCurrent();

}  // namespace foundation

namespace foundation {

// Opens /dev/null onto whichever of descriptors 0, 1 and 2 is closed, so that no file, socket
// or shared memory the process opens later takes a standard stream's number and receives
// what is written to that stream. Call first thing in main.
void openMissingStandardStreams();

}  // namespace foundation
