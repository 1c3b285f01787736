#pragma once

#include "foundation/Result.h"

namespace foundation {
class Bundle;
}
namespace xpc {
class Channel;
}

namespace fxplug {

// The service side of the host connection.
class FxPrincipal {
 public:
  // Serves the host that started this process, on the connection it handed over (see
  // kServiceConnectionFDVariable), until the host closes it, then returns. Started without a
  // usable connection, it logs why and returns at once.
  static void startServicePrincipal();

  // Serves one host connection for the plug-in classes that `bundle`'s plug-in list names,
  // each request on a worker thread, until the host closes it. Success for a clean close;
  // otherwise the error that ended the connection (which is then closed).
  static foundation::Result<void> serveConnection(xpc::Channel& channel,
                                                  const foundation::Bundle& bundle);
};

}  // namespace fxplug
