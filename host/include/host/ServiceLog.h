#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace host {

// Carries a service's standard output and error to descriptors of the host's, unchanged, so
// that the service never writes to a terminal itself (a background job's service would be
// stopped there under `stty tostop`, unseen) and a destination that fails is noticed; notes
// the service's log messages on the way: the lines the platform's system-log call writes
// ("<date> <time> <process>[<pid>:<thread>] <message>"). Owns a pipe per destination and the
// one thread that reads them. Use: start(), give the write ends to the service, close the
// host's copies with closeWriteEnd() once the service has its own, and call finish() after
// the service has ended. Not thread-safe: one owner calls its methods.
class ServiceLog {
 public:
  struct Summary {
    std::size_t errors = 0;  // log messages other than notices
    std::string first;       // the first of them, without date and process
    int writeError = 0;      // errno of the first failed write to a destination; 0: none
    std::string lastLine;    // the last line that was not empty, of any kind: how a service
                             // that could not start says why (its loader's message)
  };

  // Forwards the service's standard output to `output` and its standard error to `error`
  // (borrowed: both must stay open until finish() returns); one pipe carries both when they
  // are the same descriptor.
  static foundation::Result<std::unique_ptr<ServiceLog>> start(int output, int error);
  // Both streams to `destination`.
  static foundation::Result<std::unique_ptr<ServiceLog>> start(int destination) {
    return start(destination, destination);
  }
  // Finishes first.
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // The descriptors the service writes its standard error and its standard output to; -1
  // once closed.
  int writeEnd() const { return streams_.front().writeEnd.get(); }
  int outputWriteEnd() const { return streams_.back().writeEnd.get(); }
  // Closes the host's copies of the write ends, so that the pipes end with the service.
  void closeWriteEnd();
  // Forwards what the pipes hold now, stops reading and sums up every line seen. Returns
  // without waiting for writers that still hold a pipe (processes the service started).
  Summary finish();

  // The message of a system-log line, none for another line; and whether a message is a
  // notice rather than an error.
  static std::optional<std::string_view> logMessage(std::string_view line);
  static bool isNotice(std::string_view message);

  // One pipe and where it goes.
  struct Stream {
    xpc::UniqueFd readEnd, writeEnd;
    int destination = -1;
    std::string partialLine;  // the beginning of the line being read: all note() reads
  };
  ServiceLog(std::vector<Stream> streams, xpc::UniqueFd wake);

 private:
  void run();
  // Forwards one read from `stream`'s pipe; false once its writers have all gone.
  bool forward(Stream& stream);
  void note(std::string_view line);

  std::vector<Stream> streams_;  // standard error's first; standard output's after it, if apart
  xpc::UniqueFd wake_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  // Written by the reader thread only, read after it has been joined.
  Summary summary_;
};

}  // namespace host
