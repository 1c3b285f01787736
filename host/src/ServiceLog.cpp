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

foundation::Error systemError(const char* what) {
  return makeHostError(
      HostError::LaunchFailed,
      std::string("Could not ") + what + " for the service's log: " + std::strerror(errno) + ".");
}

}  // namespace

std::optional<std::string_view> ServiceLog::logMessage(std::string_view line) {
  // "2026-12-16 15:52:51.123 " (24 characters), then "<process>[<pid>:<thread>] ".
  const bool stamped =
      digitsAt(line, 0, 4) && line.substr(4, 1) == "-" && digitsAt(line, 5, 2) &&
      line.substr(7, 1) == "-" && digitsAt(line, 8, 2) && line.substr(10, 1) == " " &&
      digitsAt(line, 11, 2) && line.substr(13, 1) == ":" && digitsAt(line, 14, 2) &&
      line.substr(16, 1) == ":" && digitsAt(line, 17, 2) && line.substr(19, 1) == "." &&
      digitsAt(line, 20, 3) && line.substr(23, 1) == " ";
  if (!stamped) return std::nullopt;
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

foundation::Result<std::unique_ptr<ServiceLog>> ServiceLog::start(int destination) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return systemError("make a pipe");
  xpc::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  xpc::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return systemError("make an event descriptor");
  auto log = std::make_unique<ServiceLog>(std::move(readEnd), std::move(writeEnd), std::move(wake),
                                          destination);
  log->reader_ = std::thread([raw = log.get()] { raw->run(); });
  return log;
}

ServiceLog::ServiceLog(xpc::UniqueFd readEnd, xpc::UniqueFd writeEnd, xpc::UniqueFd wake,
                       int destination)
    : readEnd_(std::move(readEnd)),
      writeEnd_(std::move(writeEnd)),
      wake_(std::move(wake)),
      destination_(destination) {}

ServiceLog::~ServiceLog() { finish(); }

ServiceLog::Summary ServiceLog::finish() {
  writeEnd_.reset();
  if (reader_.joinable()) {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    reader_.join();
  }
  return summary_;
}

void ServiceLog::run() {
  char buffer[16384];
  for (;;) {
    // Once told to stop, read only what is there already.
    const bool stopping = stopping_;
    pollfd fds[2] = {{readEnd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = ::poll(fds, 2, stopping ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (fds[0].revents != 0) {
      ssize_t got = ::read(readEnd_.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) break;  // every writer has gone
      const int failed = writeAll(destination_, buffer, static_cast<std::size_t>(got));
      if (failed != 0 && summary_.writeError == 0) summary_.writeError = failed;
      std::string_view chunk(buffer, static_cast<std::size_t>(got));
      for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
        appendToLine(chunk.substr(0, end));
        note(partialLine_);
        partialLine_.clear();
        chunk.remove_prefix(end + 1);
      }
      appendToLine(chunk);
      continue;
    }
    if (stopping) break;
  }
  if (!partialLine_.empty()) note(partialLine_);
  partialLine_.clear();
}

void ServiceLog::appendToLine(std::string_view text) {
  constexpr std::size_t kKept = 4096;
  if (partialLine_.size() < kKept) partialLine_.append(text.substr(0, kKept - partialLine_.size()));
}

void ServiceLog::note(std::string_view line) {
  if (!line.empty()) summary_.lastLine = std::string(line);
  auto message = logMessage(line);
  if (!message || isNotice(*message)) return;
  if (summary_.errors++ == 0) summary_.first = std::string(*message);
}

}  // namespace host
