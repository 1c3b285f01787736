/*
 * Copies a service's standard output and error through pipes to the host's own destinations on a
 * reader thread, and reads the same bytes as lines to build a Summary of them. start() makes one
 * pipe per distinct destination, an eventfd for waking, and the thread running run(), which polls
 * the pipes and calls forward() for each ready one. forward() writes the bytes on unchanged, then
 * cuts them into lines for note(). note() counts timestamped log messages that are not routine
 * notices, and keeps the first such message and the last non-empty line. finish() closes the
 * host's write ends, wakes and joins the thread, and only then returns summary_.
 */
#include "host/ServiceLog.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "host/HostErrors.h"

namespace host {

namespace {

// Notices the effect logs in the normal course of a render. A surface format the effect does
// not list is logged for every tile and drawn as 16-bit float; half-float surfaces, the host's
// default, are such a format.
constexpr std::string_view kNotices[] = {"Got an unexpected pixel format in the IOSurface: "};

// True only when `count` digits start at `at`; a range running past the end is false, so callers
// can test short lines without bounds checks.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Skips one or more digits from `at`; npos when there is none.
std::size_t skipDigits(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return end == at ? std::string_view::npos : end;
}

// Writes all of `data`; the errno of a failed write, 0 when all was written. A full or closed
// destination loses the rest, not the count.
int writeAll(int fd, const char* data, std::size_t size) {
  // A write of zero bytes is reported as ENOSPC so the loop cannot spin forever on a destination
  // that accepts nothing.
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
foundation::Error systemError(const char* what) {
  return makeHostError(
      HostError::LaunchFailed,
      std::string("Could not ") + what + " for the service's log: " + std::strerror(errno) + ".");
}

}  // namespace

// Returns the text after the stamp and the "[digits:digits] " part, or nullopt. For example,
// "2026-12-16 15:52:51.123 svc[42:7] hello" gives "hello". The && chain checks length as it goes:
// each digitsAt passes only if the line reaches that far, so no substr position passes the end.
std::optional<std::string_view> ServiceLog::logMessage(std::string_view line) {
  // "2026-12-16 15:52:51.123 " (24 characters), then "<process>[<pid>:<thread>] ".
  const bool stamped =
      digitsAt(line, 0, 4) && line.substr(4, 1) == "-" && digitsAt(line, 5, 2) &&
      line.substr(7, 1) == "-" && digitsAt(line, 8, 2) && line.substr(10, 1) == " " &&
      digitsAt(line, 11, 2) && line.substr(13, 1) == ":" && digitsAt(line, 14, 2) &&
      line.substr(16, 1) == ":" && digitsAt(line, 17, 2) && line.substr(19, 1) == "." &&
      digitsAt(line, 20, 3) && line.substr(23, 1) == " ";
  if (!stamped) return std::nullopt;
  // Brackets that do not hold digits, a colon and digits are skipped, so "a[x] b[1:2] msg" yields
  // "msg".
  for (auto open = line.find('[', 24); open != std::string_view::npos;
       open = line.find('[', open + 1)) {
    auto colon = skipDigits(line, open + 1);
    if (colon == std::string_view::npos || line.substr(colon, 1) != ":") continue;
    auto close = skipDigits(line, colon + 1);
    if (close == std::string_view::npos || line.substr(close, 2) != "] ") continue;
    return line.substr(close + 2);
  }
  return std::nullopt;
}

bool ServiceLog::isNotice(std::string_view message) {
  for (auto notice : kNotices)
    if (message.starts_with(notice)) return true;
  return false;
}

foundation::Result<std::unique_ptr<ServiceLog>> ServiceLog::start(int output, int error) {
  // When output and error are the same descriptor, a single pipe carries both, so their lines stay
  // in the order the service wrote them. front() is the error pipe and back() the output pipe;
  // with one pipe both names refer to the same Stream.
  std::vector<Stream> streams(output == error ? 1 : 2);
  streams.front().destination = error;
  streams.back().destination = output;
  for (auto& stream : streams) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return systemError("make a pipe");
    stream.readEnd.reset(ends[0]);
    stream.writeEnd.reset(ends[1]);
  }
  // Written by finish() so that a poll() blocked without a timeout returns.
  xpc::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return systemError("make an event descriptor");
  auto log = std::make_unique<ServiceLog>(std::move(streams), std::move(wake));
  // The thread holds a raw pointer, so the object must outlive it; the destructor's finish() joins
  // the thread first.
  log->reader_ = std::thread([raw = log.get()] { raw->run(); });
  return log;
}

ServiceLog::ServiceLog(std::vector<Stream> streams, xpc::UniqueFd wake)
    : streams_(std::move(streams)), wake_(std::move(wake)) {}

ServiceLog::~ServiceLog() { finish(); }

void ServiceLog::closeWriteEnd() {
  for (auto& stream : streams_) stream.writeEnd.reset();
}

ServiceLog::Summary ServiceLog::finish() {
  // Closing the host's copies of the write ends lets a pipe reach end of file once the service's
  // copies are closed as well. A second call finds the thread already joined and just returns the
  // summary.
  closeWriteEnd();
  if (reader_.joinable()) {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  return summary_;
}

void ServiceLog::run() {
  // The eventfd takes the last slot and is never read, so once written it stays ready; by then
  // stopping_ is already true and poll() no longer blocks.
  std::vector<pollfd> fds(streams_.size() + 1);
  fds.back() = {wake_.get(), POLLIN, 0};
  for (std::size_t i = 0; i < streams_.size(); ++i) fds[i] = {streams_[i].readEnd.get(), POLLIN, 0};
  std::size_t open = streams_.size();
  while (open > 0) {
    // Once told to stop, read only what is there already.
    const bool stopping = stopping_;
    int ready = ::poll(fds.data(), fds.size(), stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    bool forwarded = false;
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      forwarded = true;
      // End of file shows as POLLHUP or POLLIN, and forward() then reads 0 and returns false.
      if (!forward(streams_[i])) fds[i].fd = -1, --open;  // poll skips it from now on
    }
    // Stops only after a non-blocking pass finds no pipe ready, which means everything already
    // written has been read.
    if (!forwarded && stopping) break;
  }
  // Text after the last newline still counts as a line.
  for (auto& stream : streams_) {
    if (!stream.partialLine.empty()) note(stream.partialLine);
    stream.partialLine.clear();
  }
}

bool ServiceLog::forward(Stream& stream) {
  char buffer[16384];
  ssize_t got = ::read(stream.readEnd.get(), buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (got <= 0) return false;  // every writer has gone
  // Only the first write error is kept. Reading continues after a failed write, so the pipe keeps
  // draining.
  const int failed = writeAll(stream.destination, buffer, static_cast<std::size_t>(got));
  if (failed != 0 && summary_.writeError == 0) summary_.writeError = failed;
  // Only a line's beginning is kept.
  constexpr std::size_t kKept = 4096;
  auto append = [&](std::string_view text) {
    if (stream.partialLine.size() < kKept)
      stream.partialLine.append(text.substr(0, kKept - stream.partialLine.size()));
  };
  std::string_view chunk(buffer, static_cast<std::size_t>(got));
  for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
    append(chunk.substr(0, end));
    note(stream.partialLine);
    stream.partialLine.clear();
    chunk.remove_prefix(end + 1);
  }
  append(chunk);
  return true;
}

// Lines without a stamp update lastLine but are never counted. So are notices: "Got an unexpected
// pixel format in the IOSurface: …" after the stamp is not an error.
void ServiceLog::note(std::string_view line) {
  if (!line.empty()) summary_.lastLine = std::string(line);
  auto message = logMessage(line);
  if (!message || isNotice(*message)) return;
  if (summary_.errors++ == 0) summary_.first = std::string(*message);
}

}  // namespace host
