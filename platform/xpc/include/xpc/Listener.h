#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "foundation/Result.h"
#include "xpc/Channel.h"
#include "xpc/Object.h"

namespace xpc {

// Serves the requests that arrive on `channel` until the peer closes it. Each request runs
// `handler` on one of `workerCount` worker threads; its reply (the handler's dictionary, or
// an error entry built from its error) carries the request's ID. At most `maximumQueued`
// requests wait for a worker; beyond that the reader stops reading until one is free.
//
// While a request is held (queued or being served), the caller gets a still-working notice for
// it every `stillWorkingInterval`, so that a long request is not taken for a stopped or dead
// service; a notice may trail the reply, which the caller ignores. A handler's reply never
// carries kStillWorkingKey. The handler runs with a foundation::Progress of its own current on
// its thread: the notices of a served request carry that progress's count (kProgressKey), which
// stays still while the handler makes no progress, so that a caller can tell a hung handler.
// The notices of a queued request, and of one whose progress is marked waiting, carry none.
//
// A frame that cannot be decoded, or a message without an integer request ID, ends serving:
// the stream cannot be trusted after it. Returns once every started request has finished;
// success for a clean end of the stream, otherwise the error that ended it.
using RequestHandler = std::function<foundation::Result<Dictionary>(const Dictionary& request)>;

struct ListenerOptions {
  std::size_t workerCount = 4;
  std::size_t maximumQueued = 64;
  // Well under any caller's timeout; at least 1 ms.
  std::chrono::milliseconds stillWorkingInterval{1000};
};

foundation::Result<void> serveRequests(Channel& channel, const RequestHandler& handler,
                                       ListenerOptions options = {});

}  // namespace xpc
