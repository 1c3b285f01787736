#include "fxplug/FxPrincipal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "FxServiceDispatcher.h"
#include "dispatch/Dispatch.h"
#include "foundation/Bundle.h"
#include "foundation/Log.h"
#include "foundation/ProcessInfo.h"
#include "fxplug/FxRemoteProtocol.h"
#include "xpc/Channel.h"
#include "xpc/Listener.h"

namespace fxplug {

namespace {

foundation::Error noConnection(std::string why) {
  return foundation::Error{kFxPlugErrorDomain, 0, std::move(why)};
}

// The host connection named in the environment: a connected Unix-domain stream socket. The
// variable is cleared so that nothing the service starts mistakes the descriptor for its own.
foundation::Result<xpc::UniqueFd> connectionFromEnvironment() {
  const char* text = std::getenv(kServiceConnectionFDVariable);
  if (!text)
    return noConnection(std::string(kServiceConnectionFDVariable) +
                        " is not set: this service is started by its host, which hands it the "
                        "connection.");
  std::string value = text;
  ::unsetenv(kServiceConnectionFDVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 0)
    return noConnection(std::string(kServiceConnectionFDVariable) +
                        " is not a descriptor number: \"" + value + "\".");
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return noConnection("The host connection (descriptor " + value + ") is not open.");
  int domain = 0, type = 0;
  socklen_t length = sizeof domain;
  bool unixStream =
      S_ISSOCK(info.st_mode) && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
      (length = sizeof type, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0) &&
      domain == AF_UNIX && type == SOCK_STREAM;
  if (!unixStream)
    return noConnection("The host connection (descriptor " + value +
                        ") is not a Unix-domain stream socket.");
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return xpc::UniqueFd(fd);
}

std::set<std::string, std::less<>> listedPlugInClasses(const foundation::Bundle& bundle) {
  std::set<std::string, std::less<>> classes;
  const foundation::Value* list = bundle.objectForInfoDictionaryKey(kPlugInListKey);
  const auto* entries = list ? list->get<foundation::Array>() : nullptr;
  if (!entries) return classes;
  for (const auto& entry : *entries) {
    const auto* d = entry.get<foundation::Dictionary>();
    if (!d) continue;
    auto it = d->find(kPlugInClassNameKey);
    if (it == d->end()) continue;
    if (auto* name = it->second.get<std::string>()) classes.insert(*name);
  }
  return classes;
}

}  // namespace

foundation::Result<void> FxPrincipal::serveConnection(xpc::Channel& channel,
                                                      const foundation::Bundle& bundle) {
  auto classes = listedPlugInClasses(bundle);
  if (classes.empty())
    foundation::NSLog("FxPrincipal: the bundle at " + bundle.bundlePath() +
                      " lists no plug-in "
                      "classes under " +
                      kPlugInListKey + "; every instance request will fail.");
  FxServiceDispatcher dispatcher(std::move(classes));
  xpc::ListenerOptions options;
  options.workerCount = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  options.maximumQueued = options.workerCount * 8;
  return xpc::serveRequests(
      channel, [&](const xpc::Dictionary& request) { return dispatcher.dispatch(request); },
      options);
}

void FxPrincipal::startServicePrincipal() {
  // Before any descriptor is opened: the service's diagnostics go to its standard output, which
  // must never be a surface that happens to take number 1.
  foundation::openMissingStandardStreams();
  auto socket = connectionFromEnvironment();
  if (!socket) {
    foundation::NSLog("FxPrincipal: not started: " + socket.error().localizedDescription);
    return;
  }
  xpc::Channel channel(std::move(*socket));
  // The host is served from a thread of its own, so that the main thread can run the main
  // queue: interface work (custom views, alerts) happens there, as on the platform.
  foundation::Result<void> served;
  std::thread connection([&] {
    served = serveConnection(channel, *foundation::Bundle::mainBundle());
    dispatch::stopMainQueue();
  });
  dispatch::runMainQueue();
  connection.join();
  if (!served)
    foundation::NSLog("FxPrincipal: closed the host connection: " +
                      served.error().localizedDescription);
}

}  // namespace fxplug
