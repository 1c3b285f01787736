// The host library against a real service process: the test plug-in in its own bundle.
#include "host/EffectService.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "ScriptService.h"
#include "TestPlugIn.h"
#include "host/EffectInstance.h"
#include "host/HostErrors.h"
#include "host/ServiceLog.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using fxplug::CMTimeMake;

std::shared_ptr<EffectService> launchTestService(EffectService::Options options = {}) {
  auto service = EffectService::launch(TEST_SERVICE_BUNDLE, options);
  EXPECT_TRUE(service.ok()) << service.error().localizedDescription;
  return service.ok() ? *service : nullptr;
}

std::unique_ptr<EffectInstance> registeredInstance(EffectService& service) {
  auto instance = service.createInstance();
  EXPECT_TRUE(instance.ok()) << instance.error().localizedDescription;
  if (!instance.ok()) return nullptr;
  auto registered = (*instance)->addParameters();
  EXPECT_TRUE(registered.ok()) << registered.error().localizedDescription;
  return std::move(*instance);
}

std::string stateText(EffectInstance& instance, fxplug::CMTime time = CMTimeMake(0, 1)) {
  auto state = instance.pluginState(time);
  if (!state.ok()) return "error: " + state.error().localizedDescription;
  return std::string(state->begin(), state->end());
}

void expectHostError(const foundation::Error& error, HostError code,
                     const std::string& mentions = {}) {
  EXPECT_TRUE(isHostError(error, code))
      << error.domain << " " << error.code << ": " << error.localizedDescription;
  if (!mentions.empty()) {
    EXPECT_NE(error.localizedDescription.find(mentions), std::string::npos)
        << error.localizedDescription;
  }
}

TEST(EffectService, ReadsTheParameterListAndStartsFromTheDefaults) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  EXPECT_EQ(service->plugInClassNames(), std::vector<std::string>{kTestPlugInClassName});
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  auto parameters = instance->parameters();
  ASSERT_EQ(parameters.size(), 9u);
  std::vector<std::uint32_t> ids;
  for (const auto& p : parameters) ids.push_back(p.parameterID);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 10, 20, 30, 40, 50, 60, 61, 0}));
  EXPECT_EQ(parameters[1].menuEntries, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(parameters[6].selector, "crash");
  EXPECT_EQ(stateText(*instance), "10=1;20=1;30=0.5;40=5");
  EXPECT_EQ(instance->parameterValue(1), std::nullopt) << "a custom parameter holds no value here";

  auto properties = instance->properties();
  ASSERT_TRUE(properties.ok());
  EXPECT_EQ(properties->at("IsThreadSafe"), foundation::Value(true));
}

TEST(EffectService, ValidatesValuesAsTheControlsWould) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  struct Case {
    std::uint32_t id;
    foundation::Value value;
    bool accepted;
  };
  const Case cases[] = {
      {20, false, true},  {20, 1, false},  // a toggle takes a boolean
      {10, 2, true},      {10, 3, false},  // three entries
      {10, -1, false},    {40, 300, true},
      {40, 301, false},  // past the parameter range (the slider stops at 100)
      {40, 150, true},    {40, 1.5, false},
      {30, 0.25, true},   {30, 1, true},  // a whole number is a number
      {30, 1.01, false},  {30, std::numeric_limits<double>::quiet_NaN(), false},
      {30, "0.5", false}, {60, true, false},  // buttons, groups and custom parameters hold no value
      {50, 0, false},     {1, foundation::Dictionary{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id));
    auto set = instance->setParameterValue(c.id, c.value);
    EXPECT_EQ(set.ok(), c.accepted);
    if (!set.ok()) {
      expectHostError(set.error(), HostError::InvalidValue);
    }
  }
  expectHostError(instance->setParameterValue(999, 1).error(), HostError::UnknownParameter);
  // The accepted ones are what the plug-in now reads; refused ones changed nothing.
  EXPECT_EQ(stateText(*instance), "10=2;20=0;30=1.0;40=150");

  const std::pair<std::uint32_t, const char*> texts[] = {
      {20, "on"}, {10, "c"}, {30, "0.75"}, {40, "7"}};
  for (auto [id, text] : texts)
    EXPECT_TRUE(instance->setParameterValueFromText(id, text).ok()) << text;
  EXPECT_EQ(stateText(*instance), "10=2;20=1;30=0.75;40=7");
  for (auto [id, text] : {std::pair<std::uint32_t, const char*>{20, "maybe"},
                          {10, "d"},
                          {40, "7.5"},
                          {30, "abc"},
                          {30, ""},
                          {60, "1"}})
    EXPECT_FALSE(instance->setParameterValueFromText(id, text).ok()) << id << " " << text;
}

TEST(EffectService, RectanglesAndTimesReachThePlugIn) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  fxplug::FxImageTile source{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 7, nullptr};
  auto rect = instance->destinationImageRect({source}, source, std::nullopt, CMTimeMake(3, 2));
  ASSERT_TRUE(rect.ok()) << rect.error().localizedDescription;
  EXPECT_EQ(*rect, source.imagePixelBounds);
  auto tile = instance->sourceTileRect(0, {source}, {0, 0, 256, 256}, source, std::nullopt,
                                       CMTimeMake(3, 2));
  ASSERT_TRUE(tile.ok());
  EXPECT_EQ(*tile, (fxplug::FxRect{0, 0, 256, 256}));
  auto empty = instance->destinationImageRect({}, source, std::nullopt, CMTimeMake(3, 2));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().domain, kTestPlugInErrorDomain);
}

TEST(EffectService, RefusesClassesTheBundleDoesNotList) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  auto instance = service->createInstance(kUnlistedPlugInClassName);
  ASSERT_FALSE(instance.ok());
  EXPECT_EQ(instance.error().domain, fxplug::kFxPlugErrorDomain);
}

TEST(EffectService, ServesManyThreadsAndInstancesAtOnce) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  std::vector<std::unique_ptr<EffectInstance>> instances;
  for (int i = 0; i < 3; ++i) instances.push_back(registeredInstance(*service));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      EffectInstance& instance = *instances[t % 3];
      for (int i = 0; i < 30; ++i) {
        // Each thread owns parameter 40 of its instance only on even threads; the others
        // read while it changes, so only the form of their answer is checked.
        if (t < 3) {
          if (!instance.setParameterValue(40, t * 100 + i % 100).ok()) ++wrong;
          if (stateText(instance) != "10=1;20=1;30=0.5;40=" + std::to_string(t * 100 + i % 100))
            ++wrong;
        } else {
          if (stateText(instance).rfind("10=1;20=1;30=0.5;40=", 0) != 0) ++wrong;
          auto napped = instance.performAction("nap");
          if (!napped.ok() || !*napped) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(EffectService, ServiceDeathFailsPendingAndLaterCallsClearly) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  std::optional<foundation::Result<bool>> pending;
  std::thread waiting([&] { pending.emplace(instance->performAction("hang")); });
  auto crash = instance->performAction("crash");
  waiting.join();
  ASSERT_FALSE(crash.ok());
  expectHostError(crash.error(), HostError::ServiceDied, "exited with status 3");
  ASSERT_FALSE(pending->ok());
  expectHostError(pending->error(), HostError::ServiceDied);
  auto later = instance->pluginState(CMTimeMake(0, 1));
  ASSERT_FALSE(later.ok());
  expectHostError(later.error(), HostError::ServiceDied, "exited with status 3");
}

TEST(EffectService, AKilledServiceIsReportedWithItsSignal) {
  auto service = launchTestService();
  ASSERT_TRUE(service);
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  ::kill(service->processIdentifier(), SIGKILL);
  auto state = instance->pluginState(CMTimeMake(0, 1));
  ASSERT_FALSE(state.ok());
  expectHostError(state.error(), HostError::ServiceDied, "killed by signal 9");
}

// Whether every thread of `pid` is stopped, waiting up to ten seconds for them to stop.
bool allThreadsStop(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int i = 0; i < 1000; ++i) {
    bool stopped = true;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::string line;
      std::getline(std::ifstream(task.path() / "stat"), line);
      const auto close = line.rfind(')');
      stopped = stopped && close != std::string::npos && line.compare(close + 1, 3, " T ") == 0;
    }
    if (stopped) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The test service with `options` and a registered instance, the service stopped (every thread
// of it), so that it says nothing about any call. None when that could not be done.
struct StoppedService {
  std::shared_ptr<EffectService> service;
  std::unique_ptr<EffectInstance> instance;
  pid_t pid = 0;
};
std::optional<StoppedService> stoppedService(EffectService::Options options) {
  StoppedService stopped;
  stopped.service = launchTestService(options);
  if (!stopped.service) return std::nullopt;
  stopped.instance = registeredInstance(*stopped.service);
  stopped.pid = stopped.service->processIdentifier();
  // A stop reaches a process through one of its threads; on a busy machine the others may run
  // on, and answer, for a while.
  const bool stops =
      stopped.instance && ::kill(stopped.pid, SIGSTOP) == 0 && allThreadsStop(stopped.pid);
  EXPECT_TRUE(stops);
  if (!stops) return std::nullopt;
  return stopped;
}

TEST(EffectService, ACallTheServiceIsSilentOnTimesOutAndOthersGoOn) {
  // Long enough for any start-up, sanitizers and a busy machine included. A live service says
  // it is still working on a call it holds; one that is stopped says nothing.
  auto stopped = stoppedService({.callTimeout = 10s, .exitTimeout = 100ms});
  ASSERT_TRUE(stopped);
  auto silent = stopped->instance->performAction("nap");
  ASSERT_FALSE(silent.ok());
  expectHostError(silent.error(), HostError::TimedOut,
                  "did not answer the \"performAction\" request within 10000 ms");
  ASSERT_EQ(::kill(stopped->pid, SIGCONT), 0);
  EXPECT_EQ(stateText(*stopped->instance), "10=1;20=1;30=0.5;40=5");
}

// A handler that never returns while its service runs on: the service keeps saying it holds the
// call, but the call's work makes no progress, and that fails it.
TEST(EffectService, AHandlerThatHangsFailsForLackOfProgress) {
  // Long enough for any start-up, as above; the hung service is ended with the test.
  auto service = launchTestService({.callTimeout = 10s, .exitTimeout = 100ms});
  ASSERT_TRUE(service);
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  auto hung = instance->performAction("hang");
  ASSERT_FALSE(hung.ok());
  expectHostError(hung.error(), HostError::TimedOut,
                  "made no progress on the \"performAction\" request for 10000 ms");
  EXPECT_TRUE(service->hasTimedOut());
}

// A stopped service never returns: once a call has timed out, ending it must not wait a
// further call timeout for the release and the whole exit timeout on top.
TEST(EffectService, AStoppedServiceIsEndedSoonAfterACallTimesOut) {
  // The call timeout is long enough for any start-up, as above.
  auto stopped = stoppedService({.callTimeout = 10s, .exitTimeout = 120s});
  ASSERT_TRUE(stopped);
  auto& [service, instance, pid] = *stopped;
  auto state = instance->pluginState(CMTimeMake(0, 1));
  ASSERT_FALSE(state.ok());
  expectHostError(state.error(), HostError::TimedOut, "pluginState");
  EXPECT_TRUE(service->hasTimedOut());
  const auto ending = std::chrono::steady_clock::now();
  instance.reset();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, 10s) << "ended within one call timeout";
  EXPECT_NE(::kill(pid, 0), 0) << "the process has ended and been reaped";
}

// Whichever way the host ends a service that never answers, what the service started goes
// with it, and a call waiting on it, or made after it, returns at once.
TEST(EffectService, EndingTheServiceEndsWhatItStarted) {
  // The sleeping script, and beside it a reader of the connection that, once the first request
  // has reached the service, notes the script's pid in $BUNDLE_FOLDER/request.
  const std::string script =
      "(head -c 1 <&3 >/dev/null && echo $$ > \"$BUNDLE_FOLDER/request.tmp\" &&\n"
      " mv \"$BUNDLE_FOLDER/request.tmp\" \"$BUNDLE_FOLDER/request\") &\n" +
      std::string(kSleepingScript);
  enum class Ending { CallTimesOut, TerminateWhileACallWaits, TerminateBeforeACall };
  struct Case {
    const char* name;
    EffectService::Options options;
    Ending ending;
  };
  const Case cases[] = {
      {"a call times out", {.callTimeout = 300ms, .exitTimeout = 100ms}, Ending::CallTimesOut},
      {"terminate while a call waits",
       {.callTimeout = 600s, .exitTimeout = 600s},
       Ending::TerminateWhileACallWaits},
      {"terminate, then a call",
       {.callTimeout = 600s, .exitTimeout = 600s},
       Ending::TerminateBeforeACall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptBundle bundle("sleeping-service", script);
    auto launched = EffectService::launch(bundle.path(), c.options);
    ASSERT_TRUE(launched.ok()) << launched.error().localizedDescription;
    auto service = std::move(*launched);
    const pid_t sleeper = waitForPidFile(bundle.file("sleep.pid"), 30);
    ASSERT_GT(sleeper, 0) << "the script did not start";
    if (c.ending == Ending::TerminateBeforeACall) service->terminate();
    std::thread ending;
    if (c.ending == Ending::TerminateWhileACallWaits)
      ending = std::thread([&] {
        // The request has reached the service: the call below is waiting for its answer.
        EXPECT_GT(waitForPidFile(bundle.file("request"), 30), 0) << "no request came";
        service->terminate();
      });
    auto instance = service->createInstance();
    if (ending.joinable()) ending.join();
    ASSERT_FALSE(instance.ok());
    if (c.ending == Ending::CallTimesOut) {
      expectHostError(instance.error(), HostError::TimedOut, "createInstance");
    } else {
      expectHostError(instance.error(), HostError::ServiceDied, "ended by the host");
      // Ended already, before the service object goes.
      EXPECT_TRUE(processEnds(sleeper, 30));
    }
    service.reset();
    EXPECT_TRUE(processEnds(sleeper, 30)) << "sleep " << sleeper << " outlived its service";
    ::kill(sleeper, SIGKILL);  // whatever happened, nothing is left behind
  }
}

TEST(EffectService, LaunchFailsClearlyWithoutABundleOrExecutable) {
  auto missing = EffectService::launch("/nonexistent/Mattora-XPC-Service.xpc");
  ASSERT_FALSE(missing.ok());
  expectHostError(missing.error(), HostError::ServiceNotFound, "/nonexistent");

  auto empty =
      std::filesystem::temp_directory_path() / ("empty-" + std::to_string(::getpid()) + ".xpc");
  std::filesystem::create_directories(empty / "Contents");
  auto noExecutable = EffectService::launch(empty.string());
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(noExecutable.ok());
  expectHostError(noExecutable.error(), HostError::ServiceNotFound, "Contents/MacOS");

  // An executable the system cannot run is told with the system's reason, not as a service
  // that exited.
  ScriptBundle unrunnable("unrunnable-service", "");
  const auto executable = unrunnable.file("Contents/MacOS/Script-Service");
  std::ofstream(executable, std::ios::trunc) << "\x7f"
                                             << "ELF, but not really";
  auto notRun = EffectService::launch(unrunnable.path());
  ASSERT_FALSE(notRun.ok());
  expectHostError(notRun.error(), HostError::LaunchFailed,
                  "Could not start " + executable.string() + ": " + std::strerror(ENOEXEC));
}

// A bundle whose Info.plist cannot be read starts its executable under the default name, but
// has no plug-in class to create: the error says the Info.plist could not be read, and why.
TEST(EffectService, AnUnreadableInfoPlistIsReportedWithItsReason) {
  namespace fs = std::filesystem;
  const fs::path bundle =
      fs::temp_directory_path() / ("unreadable-" + std::to_string(::getpid()) + ".xpc");
  const fs::path info = bundle / "Contents/Info.plist";
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] {}, std::strerror(ENOENT)},
      {[&] { fs::create_directories(info); }, std::strerror(EISDIR)},
      {[&] { std::ofstream(info) << ""; }, "the file is empty"},
      {[&] { std::ofstream(info) << "<plist><dict><key>x</key>"; },
       "the text is no XML or binary property list"},
      {[&] { std::ofstream(info) << "<plist version=\"1.0\"><array/></plist>"; },
       "its top level is not a dictionary"},
  };
  for (const auto& [setUp, reason] : cases) {
    SCOPED_TRACE(reason);
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file(fs::path(TEST_SERVICE_BUNDLE) / "Contents/MacOS/Test-Service",
                  bundle / "Contents/MacOS/Mattora-XPC-Service");
    setUp();
    auto service = EffectService::launch(bundle.string());
    ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
    auto instance = (*service)->createInstance();
    ASSERT_FALSE(instance.ok());
    expectHostError(instance.error(), HostError::ServiceNotFound,
                    "Info.plist) could not be read: " + reason);
  }
  fs::remove_all(bundle);
}

// The service binary started by hand, without a connection: it says why and exits cleanly.
TEST(EffectService, ServiceStartedWithoutAConnectionExplainsAndExits) {
  auto log =
      std::filesystem::temp_directory_path() / ("service-" + std::to_string(::getpid()) + ".log");
  std::string executable = std::string(TEST_SERVICE_BUNDLE) + "/Contents/MacOS/Test-Service";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {executable.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  std::filesystem::remove(log);
  EXPECT_NE(text.str().find("MATTORA_XPC_CONNECTION_FD is not set"), std::string::npos)
      << text.str();
}

TEST(ServiceLog, FindsTheSystemLogMessageOfALine) {
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"2026-12-16 15:52:51.123 Mattora-XPC-Service[41:42] Unable to load", "Unable to load"},
      {"2026-12-16 15:52:51.123 odd[name] x[7:8] text [1:2] more", "text [1:2] more"},
      {"2026-12-16 15:52:51.123 p[1:2] ", ""},
      {"2026-12-16 15:52:51 p[1:2] no milliseconds", std::nullopt},
      {"2026-12-16 15:52:51.123 p[1:2]no blank", std::nullopt},
      {"2026-12-16 15:52:51.123 p[1] no thread", std::nullopt},
      {"Unable to load", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, message] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ServiceLog::logMessage(line), message);
  }
  EXPECT_TRUE(ServiceLog::isNotice("Got an unexpected pixel format in the IOSurface: 0x52476841"));
  EXPECT_FALSE(ServiceLog::isNotice("Unable to create device cache in Mattora."));
}

// Everything the service writes to standard error reaches the log file unchanged; only its
// system-log errors count.
TEST(ServiceLog, ForwardsTheServicesStandardErrorAndCountsItsErrors) {
  auto path =
      std::filesystem::temp_directory_path() / ("service-log-" + std::to_string(::getpid()));
  xpc::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  auto log = ServiceLog::start(file.get());
  ASSERT_TRUE(log.ok());
  auto service = launchTestService({.standardError = (*log)->writeEnd()});
  (*log)->closeWriteEnd();
  ASSERT_TRUE(service);
  auto instance = registeredInstance(*service);
  ASSERT_TRUE(instance);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(instance->performAction("complain").ok());
  instance.reset();
  service.reset();
  auto summary = (*log)->finish();
  EXPECT_EQ(summary.errors, 2u);
  EXPECT_EQ(summary.first, "TestPlugIn: a complaint");

  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  std::filesystem::remove(path);
  auto occurrences = [&](const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.str().find(what); at != std::string::npos;
         at = text.str().find(what, at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(occurrences("] TestPlugIn: a complaint\n"), 2u) << text.str();
  EXPECT_EQ(occurrences("] Got an unexpected pixel format"), 2u) << text.str();
  EXPECT_EQ(occurrences("\nchatter without a date\n"), 2u) << text.str();
}

// A process the service started may keep the pipe open: finishing takes what is there and
// does not wait for it.
TEST(ServiceLog, FinishesWhileAnotherWriterHoldsThePipe) {
  xpc::UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto log = ServiceLog::start(sink.get());
  ASSERT_TRUE(log.ok());
  xpc::UniqueFd held(::dup((*log)->writeEnd()));
  const std::string line = "2026-12-16 15:52:51.123 helper[5:6] left behind\n";
  ASSERT_EQ(::write(held.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  auto summary = (*log)->finish();
  EXPECT_EQ(summary.errors, 1u);
  EXPECT_EQ(summary.first, "left behind");
  EXPECT_EQ(summary.writeError, 0);
}

// A destination that takes nothing: the first failure's reason is kept, and the service's
// errors are still counted.
TEST(ServiceLog, NotesADestinationThatCannotBeWritten) {
  xpc::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  auto log = ServiceLog::start(full.get());
  ASSERT_TRUE(log.ok());
  const std::string lines =
      "2026-12-16 15:52:51.123 s[5:6] first\nplain\n2026-12-16 15:52:51.124 s[5:6] second\n";
  ASSERT_EQ(::write((*log)->writeEnd(), lines.data(), lines.size()),
            static_cast<ssize_t>(lines.size()));
  auto summary = (*log)->finish();
  EXPECT_EQ(summary.writeError, ENOSPC);
  EXPECT_EQ(summary.errors, 2u);
  EXPECT_EQ(summary.first, "first");
}

}  // namespace
}  // namespace host
