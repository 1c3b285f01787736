#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace host {

// Carries a service's standard error to a descriptor of the host's, unchanged, and notes the
// service's log messages on the way: the lines the platform's system-log call writes
// ("<date> <time> <process>[<pid>:<thread>] <message>"). Owns a pipe and the one thread that
// reads it. Use: start(), give writeEnd() to the service as its standard error, close the
// host's copy with closeWriteEnd() once the service has its own, and call finish() after the
// service has ended. Not thread-safe: one owner calls its methods.
class ServiceLog {
 public:
  struct Summary {
    std::size_t errors = 0;  // log messages other than notices
    std::string first;       // the first of them, without date and process
    int writeError = 0;      // errno of the first failed write to the destination; 0: none
    std::string lastLine;    // the last line that was not empty, of any kind: how a service
                             // that could not start says why (its loader's message)
  };

  // Forwards to `destination` (borrowed: it must stay open until finish() returns).
  static foundation::Result<std::unique_ptr<ServiceLog>> start(int destination);
  // Finishes first.
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // The descriptor the service writes to; -1 once closed.
  int writeEnd() const { return writeEnd_.get(); }
  // Closes the host's copy of the write end, so that the pipe ends with the service.
  void closeWriteEnd() { writeEnd_.reset(); }
  // Forwards what the pipe holds now, stops reading and sums up every line seen. Returns
  // without waiting for writers that still hold the pipe (processes the service started).
  Summary finish();

  // The message of a system-log line, none for another line; and whether a message is a
  // notice rather than an error.
  static std::optional<std::string_view> logMessage(std::string_view line);
  static bool isNotice(std::string_view message);

  ServiceLog(xpc::UniqueFd readEnd, xpc::UniqueFd writeEnd, xpc::UniqueFd wake, int destination);

 private:
  void run();
  // Adds to the line being read; only its beginning is kept, which is all note() reads.
  void appendToLine(std::string_view text);
  void note(std::string_view line);

  xpc::UniqueFd readEnd_, writeEnd_, wake_;
  const int destination_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  // Written by the reader thread only, read after it has been joined.
  Summary summary_;
  std::string partialLine_;
};

}  // namespace host
