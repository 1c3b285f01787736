// What the host reports when the service's connection carries something other than messages.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ScriptService.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/HostErrors.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// A service that writes random bytes where its messages go is ended, and every call says what
// it sent, not that it closed its connection.
TEST(ServiceConnection, UnreadableBytesFromTheServiceEndItAndFailEveryCall) {
  ScriptBundle bundle("garbling-service", "head -c 100000 /dev/urandom >&3\nsleep 1000\n");
  // Waiting for the exit timeout would hold the test up for ten minutes.
  auto launched = EffectService::launch(bundle.path(), {.callTimeout = 600s, .exitTimeout = 600s});
  ASSERT_TRUE(launched.ok()) << launched.error().localizedDescription;
  auto service = std::move(*launched);
  const pid_t pid = service->processIdentifier();
  const std::string expected = "The service (pid " + std::to_string(pid) +
                               ") sent a message that could not be read; the \"createInstance\" "
                               "request failed.";
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call == 0 ? "first call" : "later call");
    auto instance = service->createInstance();
    ASSERT_FALSE(instance.ok());
    EXPECT_TRUE(isHostError(instance.error(), HostError::ServiceDied))
        << instance.error().domain << " " << instance.error().code;
    EXPECT_EQ(instance.error().localizedDescription, expected);
  }
  // Ended already, before the service object goes; what it started goes with it.
  EXPECT_TRUE(processEnds(pid, 30)) << "the service was left running";
  service.reset();
  ::kill(-pid, SIGKILL);  // whatever happened, nothing is left behind
}

}  // namespace
}  // namespace host
