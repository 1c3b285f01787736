/*
 * Writes each message to stderr as one line, prefixed with the local time to the millisecond, the
 * executable's base name, the process id and the kernel thread id. The name is read once, and a
 * mutex keeps each line whole.
 */
#include "foundation/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace foundation {

namespace {
std::string processName() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  // On failure the name is "process".
  if (n <= 0) return "process";
  std::string path(buffer, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

void NSLog(std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  static const std::string name = processName();
  // Pads milliseconds to three digits: 7 gives "007", 45 gives "045".
  std::string line = std::string(stamp) + "." + (millis < 100 ? (millis < 10 ? "00" : "0") : "") +
                     std::to_string(millis) + " " + name + "[" + std::to_string(getpid()) + ":" +
                     std::to_string(static_cast<long>(syscall(SYS_gettid))) + "] ";
  line.append(message);
  // Adds a newline only when the message did not end with one.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write per line so that lines of concurrent callers never interleave.
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace foundation
