/*
 * Reports the operating system version: a test override first, else a version parsed once from an
 * environment variable, else a fixed default. It also compares versions, gives the current time in
 * seconds since 2001, and fills in closed standard descriptors.
 */
#include "foundation/ProcessInfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace foundation {

namespace {
constexpr OperatingSystemVersion kDefaultVersion{14, 0, 0};

std::mutex overrideLock;  // guards testOverride
std::optional<OperatingSystemVersion> testOverride;

OperatingSystemVersion environmentVersion() {
  const char* text = std::getenv("MATTORA_OS_VERSION");
  if (!text) return kDefaultVersion;
  long long major = 0, minor = 0, patch = 0;
  // Fields not parsed stay 0: "14" gives 14.0.0, and text without a leading number gives the
  // default.
  int n = std::sscanf(text, "%lld.%lld.%lld", &major, &minor, &patch);
  if (n < 1) return kDefaultVersion;
  return {major, minor, patch};
}
}  // namespace

OperatingSystemVersion operatingSystemVersion() {
  {
    std::lock_guard guard(overrideLock);
    // The override is checked on every call, so setting or clearing it takes effect at once.
    if (testOverride) return *testOverride;
  }
  // The environment is read only on the first call that has no override; later changes to it are
  // ignored.
  static const OperatingSystemVersion fromEnvironment = environmentVersion();
  return fromEnvironment;
}

// Compares major, then minor, then patch; current 14.2.0 against 14.1.5 gives true, and equal
// versions give true.
bool isOperatingSystemAtLeastVersion(OperatingSystemVersion v) {
  auto c = operatingSystemVersion();
  if (c.majorVersion != v.majorVersion) return c.majorVersion > v.majorVersion;
  if (c.minorVersion != v.minorVersion) return c.minorVersion > v.minorVersion;
  return c.patchVersion >= v.patchVersion;
}

void setOperatingSystemVersionForTesting(const OperatingSystemVersion* version) {
  std::lock_guard guard(overrideLock);
  if (version)
    testOverride = *version;
  else
    testOverride.reset();
}

double CFAbsoluteTimeGetCurrent() {
  using namespace std::chrono;
  constexpr double kUnixToReference = 978307200.0;  // 1970-01-01 to 2001-01-01
  return duration<double>(system_clock::now().time_since_epoch()).count() - kUnixToReference;
}

}  // namespace foundation

namespace foundation {

void openMissingStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips descriptors that are open, and any failure other than EBADF.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is `fd`: the lower ones are open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // A different number means the slot was not the lowest free one, so that descriptor is closed
    // again.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace foundation
