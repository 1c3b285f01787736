#pragma once

namespace fxplug {

// The service side of the host connection. startServicePrincipal serves the host that started
// this process until the host closes the connection, then returns. Started without a
// connection, it logs why and returns at once.
class FxPrincipal {
 public:
  static void startServicePrincipal();
};

}  // namespace fxplug
