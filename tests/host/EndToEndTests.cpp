// The real effect service, started from its bundle: through the host library, and through the
// mattora-host program as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "BundleCopy.h"
#include "HostRuns.h"
#include "MemfdMappings.h"
#include "RefusedFolder.h"
#include "ScriptService.h"
#include "TestFrames.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/FrameRenderer.h"
#include "host/HostErrors.h"
#include "host/ImageFile.h"
#include "host/SequenceRenderer.h"
#include "metal/Device.h"

extern char** environ;

namespace host {
namespace {

std::uint32_t u32At(const foundation::Data& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

TEST(EndToEnd, ReadsTheParametersAndAStateFromTheRealService) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok()) << instance.error().localizedDescription;
  auto& effect = **instance;
  ASSERT_TRUE(effect.addParameters().ok());

  std::vector<std::uint32_t> ids;
  for (const auto& call : effect.parameters())
    if (call.kind != fxplug::FxParameterKind::EndSubGroup) ids.push_back(call.parameterID);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{99, 1001, 2000, 2006, 2004, 2005, 2002, 2003, 2001,
                                             196, 503, 504}));
  EXPECT_EQ(effect.parameters().size(), 13u);
  EXPECT_EQ(effect.parameters()[1].menuEntries.size(), 3u);

  // As an editor's controls would: the dilation slider stops at the parameter range.
  EXPECT_FALSE(effect.setParameterValue(2002, 301).ok());
  ASSERT_TRUE(effect.setParameterValue(2000, true).ok());
  ASSERT_TRUE(effect.setParameterValue(2002, 300).ok());
  auto state = effect.pluginState(fxplug::CMTimeMake(1, 24));
  ASSERT_TRUE(state.ok()) << state.error().localizedDescription;
  ASSERT_EQ(state->size(), 288u);
  EXPECT_EQ(u32At(*state, 4), 99u);
  EXPECT_EQ((*state)[80], 1);
  EXPECT_EQ(u32At(*state, 84), 2000u);
  EXPECT_EQ(u32At(*state, 136), 300u);
  EXPECT_EQ((*state)[280], 1);

  auto properties = effect.properties();
  ASSERT_TRUE(properties.ok());
  EXPECT_EQ(properties->at("IsThreadSafe"), foundation::Value(true));

  fxplug::FxImageTile source{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, nullptr};
  auto rect = effect.destinationImageRect({source}, source, *state, fxplug::CMTimeMake(1, 24));
  ASSERT_TRUE(rect.ok());
  EXPECT_EQ(*rect, source.imagePixelBounds);
  auto noSource = effect.destinationImageRect({}, source, *state, fxplug::CMTimeMake(1, 24));
  EXPECT_FALSE(noSource.ok()) << "the plug-in's error reaches the host";
}

// Waits up to `seconds` for `pid`; its wait status, or none when it was still running (it is
// killed then).
std::optional<int> waitForEnd(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Waits up to `seconds` for `pid`; its exit status, or -1 (ended by a signal or still running).
int waitForExit(pid_t pid, int seconds) {
  const auto status = waitForEnd(pid, seconds);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// What ended a process: "exit N", "signal N", or "still running".
std::string howItEnded(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "exit " + std::to_string(WEXITSTATUS(*status));
}
std::string bySignal(int number) { return "signal " + std::to_string(number); }

// A signal's disposition in this process (which the programs it starts inherit) set for as
// long as the object lives, then restored.
class SignalDisposition {
 public:
  SignalDisposition(int number, void (*handler)(int)) : number_(number) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, &saved_);
  }
  ~SignalDisposition() { ::sigaction(number_, &saved_, nullptr); }
  SignalDisposition(const SignalDisposition&) = delete;
  SignalDisposition& operator=(const SignalDisposition&) = delete;

 private:
  int number_;
  struct sigaction saved_ {};
};

// Environment variables unset for as long as the object lives, then restored.
class UnsetVariables {
 public:
  explicit UnsetVariables(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~UnsetVariables() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  UnsetVariables(const UnsetVariables&) = delete;
  UnsetVariables& operator=(const UnsetVariables&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Starts mattora-host with `args` in a child that first calls `prepare` (its own signal
// dispositions, mask or limits: this process keeps its own), standard output to `outputFd`
// and standard error to the file `errors`; its pid, or -1.
pid_t startPreparedHost(const std::vector<std::string>& args, int outputFd,
                        const std::string& errors, const std::function<bool()>& prepare) {
  std::string program = MATTORA_HOST_PROGRAM;
  std::vector<std::string> arguments = args;
  std::vector<char*> argv{program.data()};
  for (auto& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err < 0 || ::dup2(outputFd, 1) < 0 || ::dup2(err, 2) < 0 || !prepare()) ::_exit(99);
  ::execve(program.c_str(), argv.data(), environ);
  ::_exit(98);
}

TEST(EndToEnd, TheHostProgramFindsTheServiceBesideItself) {
  auto params = runHost({"params"});
  EXPECT_EQ(params.status, 0);
  EXPECT_EQ(params.out.rfind("99  custom", 0), 0u) << params.out;
  EXPECT_NE(params.out.find("\n503  push button"), std::string::npos) << params.out;

  auto state = runHost({"state", "--param", "2002=300", "--time", "1.5"});
  EXPECT_EQ(state.status, 0);
  EXPECT_NE(state.out.find("128  00 00 00 00 00 00 00 00 2c 01 00 00 d2 07 00 00"),
            std::string::npos)
      << state.out;

  EXPECT_EQ(runHost({"frobnicate"}).status, 2);
  EXPECT_EQ(runHost({"--help"}).status, 0);
}

// A value the parameter cannot take is bad usage, found once the service has listed its
// parameters; the message says what is wrong.
// What the host prints is its result: output that cannot be written fails the run.
TEST(EndToEnd, AnOutputThatCannotBeWrittenFailsTheRun) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"params"}, std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(args.front());
    auto run = runHost(args, {}, "/dev/full");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("mattora-host: cannot write the standard output"), std::string::npos)
        << run.err;
  }
  // Into a pipe whose reader has gone, it ends by SIGPIPE, silently, as `cmd | head` expects,
  // whatever mask it was started with; started with SIGPIPE ignored, it says why it failed.
  struct Case {
    const char* name;
    std::function<bool()> prepare;  // in the host's process, before it starts
    std::string ended, says;
  };
  const Case cases[] = {
      {"SIGPIPE by default", [] { return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR; },
       bySignal(SIGPIPE), ""},
      {"SIGPIPE blocked",
       [] {
         sigset_t pipe;
         sigemptyset(&pipe);
         sigaddset(&pipe, SIGPIPE);
         return ::signal(SIGPIPE, SIG_DFL) != SIG_ERR &&
                ::sigprocmask(SIG_BLOCK, &pipe, nullptr) == 0;
       },
       bySignal(SIGPIPE), ""},
      {"SIGPIPE ignored", [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }, "exit 1",
       "mattora-host: cannot write the standard output: " + std::string(std::strerror(EPIPE)) +
           "\n"},
  };
  const std::string errors = std::filesystem::temp_directory_path() /
                             ("broken-pipe-" + std::to_string(::getpid()) + ".err");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ::close(pipe[0]);
    const pid_t host = startPreparedHost({"params"}, pipe[1], errors, c.prepare);
    ::close(pipe[1]);
    ASSERT_GT(host, 0);
    EXPECT_EQ(howItEnded(waitForEnd(host, 60)), c.ended);
    EXPECT_EQ(readText(errors), c.says);
  }
  std::filesystem::remove(errors);
}

// Each command has its help; bad usage says what is wrong and where the help is, no more.
TEST(EndToEnd, EveryCommandHasItsHelpAndBadUsagePointsToIt) {
  for (const char* command : {"params", "state", "properties", "view", "press", "render"}) {
    SCOPED_TRACE(command);
    for (const char* flag : {"--help", "-h"}) {
      auto run = runHost({command, flag});
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out.rfind(std::string("Usage: mattora-host ") + command, 0), 0u) << run.out;
      EXPECT_EQ(run.err, "");
    }
  }
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"frobnicate"},
       "mattora-host: unexpected argument \"frobnicate\".\n"
       "Run 'mattora-host --help' for more.\n"},
      {{"view", "99x"},
       "mattora-host: \"99x\" is not a parameter ID.\n"
       "Run 'mattora-host view --help' for more.\n"},
      {{"view", "9999"},
       "mattora-host: the effect has no parameter 9999.\n"
       "Run 'mattora-host view --help' for more.\n"},
      {{"press", "9999"},
       "mattora-host: the effect has no parameter 9999.\n"
       "Run 'mattora-host press --help' for more.\n"},
      {{"press", "1001"},
       "mattora-host: parameter 1001 is no push button.\n"
       "Run 'mattora-host press --help' for more.\n"},
  };
  for (const auto& [args, says] : refused) {
    SCOPED_TRACE(args.back());
    auto run = runHost(args);
    EXPECT_EQ(run.status, 2);
    // After whatever the service said on its way.
    EXPECT_TRUE(run.err.ends_with(says)) << run.err;
    EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // "--" ends the options before a command's ID too.
  auto view = runHost({"view", "--", "99"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_EQ(view.out.rfind("LogoView  frame", 0), 0u) << view.out;
}

TEST(EndToEnd, ParameterValuesTheEffectRefusesAreBadUsage) {
  const std::pair<const char*, const char*> cases[] = {
      {"2002=301", "parameter 2002"},   // past the range
      {"2002=-1", "parameter 2002"},    // below it
      {"2002=1.5", "parameter 2002"},   // not whole
      {"2001=abc", "does not read"},    // not a number
      {"2001=nan", "parameter 2001"},   // not finite
      {"2000=maybe", "does not read"},  // not a toggle value
      {"1001=3", "parameter 1001"},     // no such entry
      {"9999=1", "no parameter 9999"},  // no such parameter
      {"503=1", "it holds no value"},   // a button
  };
  for (const auto& [assignment, says] : cases) {
    SCOPED_TRACE(assignment);
    auto run = runHost({"state", "--param", assignment});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(says), std::string::npos) << run.err;
  }
}

TEST(EndToEndRender, WithoutStateTilesFromFourThreadsReproduceTheSource) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok()) << instance.error().localizedDescription;
  auto& effect = **instance;
  const Image source = codedFrame(131, 77);
  const fxplug::FxRect bounds{0, 0, 131, 77};
  for (auto format : {iosurface::kPixelFormat32BGRA, iosurface::kPixelFormat64RGBAHalf,
                      iosurface::kPixelFormat128RGBAFloat}) {
    for (auto [w, h] : {std::pair{0, 0}, {64, 64}, {37, 23}, {131, 1}, {1, 77}}) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(w) + "x" + std::to_string(h));
      Image out{131, 77, 8, std::vector<float>(source.rgba.size(), -1.0f)};
      const auto tiles = splitIntoTiles(bounds, w, h);
      std::atomic<std::size_t> next{0};
      std::mutex errorLock;
      std::optional<foundation::Error> error;
      auto work = [&] {
        for (std::size_t i; (i = next++) < tiles.size();) {
          fxplug::FxImageTile sourceTile{bounds, tiles[i], metal::kDefaultRegistryID,
                                         surfaceFromImage(source, tiles[i], format)};
          fxplug::FxImageTile destination{bounds, tiles[i], metal::kDefaultRegistryID,
                                          surfaceFromImage({}, tiles[i], format)};
          // No state: the source is drawn unchanged.
          auto drawn = effect.renderDestinationImage(destination, {sourceTile}, std::nullopt,
                                                     fxplug::CMTimeMake(0, 24));
          if (!drawn) {
            std::lock_guard guard(errorLock);
            error = drawn.error();
            return;
          }
          copySurfaceToImage(*destination.ioSurface, tiles[i], out, bounds);
        }
      };
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) threads.emplace_back(work);
      for (auto& thread : threads) thread.join();
      ASSERT_FALSE(error) << error->localizedDescription;
      EXPECT_EQ(out.rgba, asStored(source, format).rgba);
    }
  }
}

// Many host threads against one service: every call returns, a failure is only the one the
// effect gives when all five queues of the GPU are lent, and no queue stays lent afterwards
// (five threads at once then never run out).
TEST(EndToEndRender, EightThreadsRenderAThousandTiles) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok()) << instance.error().localizedDescription;
  auto& effect = **instance;
  const Image source = codedFrame(32, 32);
  const fxplug::FxRect bounds{0, 0, 32, 32};
  auto burst = [&](int threadCount, int tilesPerThread) {
    std::atomic<int> drawn{0}, queueBusy{0}, otherFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < tilesPerThread; ++i) {
          fxplug::FxImageTile sourceTile{
              bounds, bounds, metal::kDefaultRegistryID,
              surfaceFromImage(source, bounds, iosurface::kPixelFormat32BGRA)};
          fxplug::FxImageTile destination{
              bounds, bounds, metal::kDefaultRegistryID,
              surfaceFromImage({}, bounds, iosurface::kPixelFormat32BGRA)};
          auto result = effect.renderDestinationImage(destination, {sourceTile}, std::nullopt,
                                                      fxplug::CMTimeMake(i, 24));
          if (result)
            ++drawn;
          else if (result.error().localizedDescription.find("No command queue") !=
                   std::string::npos)
            ++queueBusy;
          else
            ++otherFailures;
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(drawn + queueBusy + otherFailures, threadCount * tilesPerThread);
    EXPECT_EQ(otherFailures.load(), 0);
    return queueBusy.load();
  };
  burst(8, 125);
  EXPECT_EQ(burst(5, 40), 0);
}

// The host's plumbing is under test, not the matting model: these key with saliency, which stays
// quick in sanitizer builds too.
TEST(EndToEndRender, TheHostProgramKeysAFileAndLogsTheServiceDiagnostics) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("render-cli-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string in = (folder / "in.png").string(), out = (folder / "out.png").string();
  ASSERT_TRUE(writePNG(in, codedFrame(40, 30), 8, nullptr));

  auto [status, printed, errors] = runHost({"render", in, out, "--tile", "16x16", "--threads", "4",
                                            "--format", "bgra8", "--param", "1001=2"});
  const std::string log = readText(folder / "mattora-render.log");
  ASSERT_EQ(status, 0) << printed << errors;
  auto keyed = readPNG(out, nullptr);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->width, 40);
  EXPECT_EQ(keyed->height, 30);
  // Six tiles, each with its timing line, all in the log and none on the terminal.
  std::size_t timings = 0;
  for (auto at = log.find("%d\" "); at != std::string::npos; at = log.find("%d\" ", at + 1))
    ++timings;
  EXPECT_GE(timings, 6u) << log;
  EXPECT_NE(printed.find("mattora-render.log"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Optional("), std::string::npos) << printed;

  EXPECT_EQ(errors.find("the service logged"), std::string::npos) << errors;

  // The default surface format is one the effect logs a notice for on every tile: no error.
  auto halfFloat = runHost({"render", in, out, "--tile", "16x16", "--param", "1001=2"});
  EXPECT_EQ(halfFloat.status, 0) << halfFloat.err;
  EXPECT_EQ(halfFloat.err.find("the service logged"), std::string::npos) << halfFloat.err;
  EXPECT_NE(readText(folder / "mattora-render.log").find("Got an unexpected pixel format"),
            std::string::npos);

  EXPECT_EQ(runHost({"render", in, out, "--param", "9999=1"}).status, 2);
  EXPECT_EQ(runHost({"render", in, out, "--param", "2002=301"}).status, 2);
  EXPECT_EQ(runHost({"render", (folder / "missing.png").string(), out}).status, 1);
  EXPECT_EQ(runHost({"render", in, out, "--format", "yuv"}).status, 2);
  EXPECT_EQ(runHost({"render", in, out, "--tile", "0x4"}).status, 2);
  EXPECT_EQ(runHost({"render", in}).status, 2);
  fs::remove_all(folder);
}

// Paths that would destroy the input or that lead nowhere: a clear refusal before anything is
// written, never an abort, and the input as it was.
TEST(EndToEndRender, TheHostRefusesOutputsThatAreInputsAndPathsThatLoop) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("render-paths-" + std::to_string(::getpid()));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setUp;  // in.png and frames/a.png exist
    std::vector<std::string> args;               // relative to the case's folder
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"a frame that is a looping link",
       [](const fs::path& d) { fs::create_symlink("loop.png", d / "frames/loop.png"); },
       {"frames", "keyed"},
       1,
       "loop.png: Too many levels of symbolic links"},
      {"a sequence OUT that is a looping link",
       [](const fs::path& d) { fs::create_symlink("keyed", d / "keyed"); },
       {"frames", "keyed"},
       1,
       "keyed: Too many levels of symbolic links"},
      {"IN that is a looping link",
       [](const fs::path& d) { fs::create_symlink("frames2", d / "frames2"); },
       {"frames2", "keyed"},
       1,
       "frames2: Too many levels of symbolic links"},
      {"OUT is IN", [](const fs::path&) {}, {"in.png", "in.png"}, 2, "in.png is an input frame"},
      {"OUT is IN by another path",
       [](const fs::path& d) { fs::create_directories(d / "sub"); },
       {"in.png", "sub/../in.png"},
       2,
       "in.png is an input frame"},
      {"OUT is a link to IN",
       [](const fs::path& d) { fs::create_symlink("in.png", d / "link.png"); },
       {"in.png", "link.png"},
       2,
       "link.png is an input frame"},
      {"OUT is a hard link of IN",
       [](const fs::path& d) { fs::create_hard_link(d / "in.png", d / "same.png"); },
       {"in.png", "same.png"},
       2,
       "same.png is an input frame"},
      {"OUT is the folder IN",
       [](const fs::path&) {},
       {"frames", "frames/"},
       2,
       "is the folder IN"},
      {"OUT is a link to the folder IN",
       [](const fs::path& d) { fs::create_directory_symlink("frames", d / "keyed"); },
       {"frames", "keyed"},
       2,
       "keyed is the folder IN"},
      {"an output frame is an input frame",
       [](const fs::path& d) {
         fs::create_directories(d / "keyed");
         fs::create_hard_link(d / "frames/a.png", d / "keyed/a.png");
       },
       {"frames", "keyed"},
       2,
       "a.png is an input frame"},
      {"OUT is a looping link",
       [](const fs::path& d) { fs::create_symlink("loop-out.png", d / "loop-out.png"); },
       {"in.png", "loop-out.png"},
       1,
       "loop-out.png: Too many levels of symbolic links"},
      {"OUT is no plain file",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0); },
       {"in.png", "pipe.png"},
       1,
       "pipe.png: not a regular file"},
      {"an output frame is a folder",
       [](const fs::path& d) { fs::create_directories(d / "keyed/a.png"); },
       {"frames", "keyed"},
       1,
       "a.png: not a regular file"},
      {"the log is an input frame",
       [](const fs::path&) {},
       {"in.png", "out.png", "--log", "in.png"},
       2,
       "in.png is an input frame"},
      {"the log is OUT",
       [](const fs::path&) {},
       {"in.png", "out.png", "--log", "out.png"},
       2,
       "the frame would replace it"},
      {"the log is a link to OUT, which is not there yet",
       [](const fs::path& d) { fs::create_symlink("out.png", d / "log-link"); },
       {"in.png", "log-link", "--log", "out.png"},
       2,
       "the frame would replace it"},
      {"the log is an output frame",
       [](const fs::path&) {},
       {"frames", "keyed", "--log", "keyed/a.png"},
       2,
       "the frame would replace it"},
  };
  const Image frame = codedFrame(8, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    fs::remove_all(dir);
    fs::create_directories(dir / "frames");
    ASSERT_TRUE(writePNG((dir / "in.png").string(), frame, 8, nullptr));
    ASSERT_TRUE(writePNG((dir / "frames/a.png").string(), frame, 8, nullptr));
    const std::string in = readText(dir / "in.png"), a = readText(dir / "frames/a.png");
    c.setUp(dir);
    std::vector<std::string> args{"render"};
    for (const auto& arg : c.args) args.push_back(arg[0] == '-' ? arg : (dir / arg).string());
    auto run = runHost(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Usage:"), std::string::npos) << "a refused path is no usage error";
    EXPECT_EQ(readText(dir / "in.png"), in);
    EXPECT_EQ(readText(dir / "frames/a.png"), a);
    EXPECT_FALSE(fs::exists(dir / "out.png"));
  }
  fs::remove_all(root);
}

// Where a render may write: OUT's missing folders are made for a file as for a folder, a place
// that cannot take OUT is refused with the system's reason before the service starts, names
// may begin with "-" after "--", frames end in .png in any case, and a log that cannot be
// written is said once without failing the render.
TEST(EndToEndRender, OutputPathsAreMadeOrRefusedWithTheirReasons) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("render-out-" + std::to_string(::getpid()));
  const std::string unmakeable = testsupport::kUnmakeableFolder;
  const std::string unmakeableReason = testsupport::whyFolderIsRefused(unmakeable).value_or("");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setUp;  // in.png and frames/a.png exist
    std::vector<std::string> args;               // after "render --param 1001=2", relative
    int status;
    std::string says;                   // on standard error
    std::vector<std::string> written;   // files there afterwards
    std::vector<std::string> notThere;  // paths not there afterwards
  };
  const auto nothing = [](const fs::path&) {};
  const auto fileInTheWay = [](const fs::path& d) { std::ofstream(d / "file") << "x"; };
  const std::vector<Case> cases = {
      {"a file OUT in missing folders",
       nothing,
       {"in.png", "x/y/out.png"},
       0,
       "",
       {"x/y/out.png", "x/y/mattora-render.log"},
       {}},
      {"a file OUT in missing folders, the log elsewhere",
       nothing,
       {"in.png", "x/y/out.png", "--log", "else.log"},
       0,
       "",
       {"x/y/out.png", "else.log"},
       {}},
      {"a folder OUT in missing folders",
       nothing,
       {"frames", "k/l/keyed"},
       0,
       "",
       {"k/l/keyed/a.png", "k/l/mattora-render.log"},
       {}},
      {"a file where OUT's folder would go",
       fileInTheWay,
       {"in.png", "file/sub/out.png"},
       1,
       "mattora-host: cannot make the folder file/sub: " + std::string(std::strerror(ENOTDIR)),
       {},
       {"file/sub", "file/mattora-render.log"}},
      {"a file where OUT's folder would go, the log elsewhere",
       fileInTheWay,
       {"in.png", "file/sub/out.png", "--log", "else.log"},
       1,
       "mattora-host: cannot make the folder file/sub: " + std::string(std::strerror(ENOTDIR)),
       {},
       {"else.log"}},
      {"a file where a folder OUT would go",
       fileInTheWay,
       {"frames", "file/keyed"},
       1,
       "mattora-host: cannot make the folder file/keyed: " + std::string(std::strerror(ENOTDIR)),
       {},
       {}},
      {"a folder the system refuses to make",
       nothing,
       {"in.png", unmakeable + "/out.png", "--log", "else.log"},
       1,
       "mattora-host: cannot make the folder " + unmakeable + ": " + unmakeableReason,
       {},
       {"else.log"}},
      {"names that begin with a dash after --",
       [](const fs::path& d) { fs::copy_file(d / "in.png", d / "-in.png"); },
       {"--", "-in.png", "-out.png"},
       0,
       "",
       {"-out.png"},
       {}},
      {"frames named .PNG in any case",
       [](const fs::path& d) {
         fs::create_directories(d / "caps");
         fs::copy_file(d / "in.png", d / "caps/A.PNG");
         fs::copy_file(d / "in.png", d / "caps/b.Png");
         std::ofstream(d / "caps/notes.txt") << "not a frame";
       },
       {"caps", "keyed"},
       0,
       "",
       {"keyed/A.PNG", "keyed/b.Png"},
       {"keyed/notes.txt"}},
      {"a missing IN: nothing is made",
       nothing,
       {"missing.png", "new/out.png"},
       1,
       "mattora-host: cannot read missing.png: " + std::string(std::strerror(ENOENT)),
       {},
       {"new", "mattora-render.log"}},
      {"a folder OUT for a single frame: nothing is made",
       nothing,
       {"in.png", "new/"},
       1,
       "mattora-host: cannot write new/: it names a folder, and IN is a single frame",
       {},
       {"new", "mattora-render.log"}},
      {"hidden files among the frames are not frames",
       [](const fs::path& d) { std::ofstream(d / "frames/._a.png") << "another system's notes"; },
       {"frames", "keyed"},
       0,
       "",
       {"keyed/a.png"},
       {"keyed/._a.png"}},
      {"the longest name the file system takes",
       nothing,
       {"in.png", std::string(251, 'n') + ".png"},
       0,
       "",
       {std::string(251, 'n') + ".png"},
       {}},
      {"a name longer than the file system takes, refused before any keying",
       nothing,
       {"in.png", std::string(252, 'n') + ".png"},
       1,
       "mattora-host: cannot write " + std::string(252, 'n') +
           ".png: " + std::strerror(ENAMETOOLONG),
       {},
       {"mattora-render.log"}},
      {"a log that cannot be written",
       nothing,
       {"in.png", "out.png", "--log", "/dev/full"},
       1,
       "mattora-host: cannot write the log /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n",
       {"out.png"},
       {}},
      {"more threads than the effect lends command queues",
       nothing,
       {"in.png", "out.png", "--threads", "6", "--tile", "4x4"},
       2,
       "mattora-host: --threads needs a number from 1 to 5: the effect lends at most five command "
       "queues per GPU.",
       {},
       {"out.png", "mattora-render.log"}},
  };
  const Image frame = codedFrame(12, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.args[1].starts_with(unmakeable) && unmakeableReason.empty()) continue;
    const fs::path dir = root / c.name;
    fs::remove_all(dir);
    fs::create_directories(dir / "frames");
    ASSERT_TRUE(writePNG((dir / "in.png").string(), frame, 8, nullptr));
    ASSERT_TRUE(writePNG((dir / "frames/a.png").string(), frame, 8, nullptr));
    c.setUp(dir);
    std::vector<std::string> args{"render", "--param", "1001=2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = runHost(args, dir);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.says.empty()) {
      EXPECT_EQ(run.err.find("mattora-host:"), std::string::npos) << run.err;
    } else {
      const auto at = run.err.find(c.says);
      EXPECT_NE(at, std::string::npos) << run.err;
      EXPECT_EQ(run.err.find(c.says, at + 1), std::string::npos) << "said once: " << run.err;
    }
    if (c.status != 0 && c.written.empty()) {
      EXPECT_EQ(run.out.find("service diagnostics"), std::string::npos)
          << "refused before the service started";
    }
    for (const auto& path : c.written) {
      EXPECT_TRUE(fs::is_regular_file(dir / path)) << path;
      if (!path.ends_with(".log")) {
        EXPECT_TRUE(readPNG((dir / path).string(), nullptr)) << path;
      }
    }
    for (const auto& path : c.notThere) EXPECT_FALSE(fs::exists(dir / path)) << path;
  }
  fs::remove_all(root);
}

// The recognition type's entries are read in either of the effect's languages, whatever the
// locale shows them in; indices still work, and other text is still bad usage.
TEST(EndToEnd, PopupEntriesReadInEitherLanguageUnderEveryLocale) {
  UnsetVariables locale({"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"});
  const std::pair<const char*, std::vector<const char*>> entries[] = {
      {"1", {"Person v2", "人v2"}},
      {"2", {"Salient Subject", "主体热感应"}},
  };
  for (const char* locale : {"en_US.UTF-8", "zh_CN.UTF-8", "C"}) {
    SCOPED_TRACE(locale);
    ::setenv("LANG", locale, 1);
    for (const auto& [index, names] : entries) {
      auto byIndex = runHost({"state", "--param", std::string("1001=") + index});
      ASSERT_EQ(byIndex.status, 0) << byIndex.err;
      for (const char* name : names) {
        SCOPED_TRACE(name);
        auto byName = runHost({"state", "--param", std::string("1001=") + name});
        EXPECT_EQ(byName.status, 0) << byName.err;
        EXPECT_EQ(byName.out, byIndex.out);
      }
    }
    EXPECT_EQ(runHost({"state", "--param", "1001=Salient"}).status, 2);
  }
}

// CRC-32 of PNG chunks (ISO 3309), bit by bit.
std::uint32_t pngCrc(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A frame whose pixels need more memory than the host may take: the host ends with a message
// and status 1, not an abort, whichever part of it runs out.
TEST(EndToEndRender, AFrameBeyondTheMemoryLimitFailsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("render-big-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path in = folder / "in.png";
  // A 1x1 PNG whose header then declares 16384x16384 RGBA: a few bytes for 4 GB of floats.
  ASSERT_TRUE(writePNG(in.string(), codedFrame(1, 1), 8, nullptr));
  std::string png = readText(in);
  ASSERT_EQ(png.substr(12, 4), "IHDR");
  const std::string size("\0\0\x40\0\0\0\x40\0", 8);
  png.replace(16, 8, size);
  const std::uint32_t crc = pngCrc(png.substr(12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
  std::ofstream(in, std::ios::binary | std::ios::trunc) << png;

  const std::string out = (folder / "out.png").string();
  const std::string printed = (folder / "host.out").string(), err = (folder / "host.err").string();
  xpc::UniqueFd output(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(output.valid());
  const pid_t host = startPreparedHost({"render", in.string(), out}, output.get(), err, [] {
    const rlimit limit{1u << 30, 1u << 30};
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
  });
  ASSERT_GT(host, 0);
  EXPECT_EQ(howItEnded(waitForEnd(host, 120)), "exit 1") << readText(err);
  EXPECT_NE(readText(printed).find("service diagnostics"), std::string::npos)
      << "the service started under the limit: " << readText(err);
  EXPECT_EQ(readText(err).rfind("mattora-host: ", 0), 0u) << readText(err);
  EXPECT_FALSE(fs::exists(out));
  fs::remove_all(folder);
}

// A frame whose shared memory passes the file size limit (`ulimit -f`) fails with the
// system's reason and status 1, leaving nothing behind, instead of ending the host by SIGXFSZ.
TEST(EndToEndRender, AFrameBeyondTheFileSizeLimitFailsWithItsReason) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("render-fsize-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // 320x240 half-float pixels take 600 KiB of shared memory; the limit is 256 KiB.
  ASSERT_TRUE(writePNG((folder / "in.png").string(), codedFrame(320, 240), 8, nullptr));
  xpc::UniqueFd printed(
      ::open((folder / "host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(printed.valid());
  const std::string err = (folder / "host.err").string();
  const pid_t host =
      startPreparedHost({"render", (folder / "in.png").string(), (folder / "out.png").string()},
                        printed.get(), err, [] {
                          const rlimit limit{256 << 10, 256 << 10};
                          return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
                        });
  ASSERT_GT(host, 0);
  EXPECT_EQ(howItEnded(waitForEnd(host, 60)), "exit 1") << readText(err);
  EXPECT_NE(readText(err).find(std::string("mattora-host: ") + (folder / "in.png").string() + ": "),
            std::string::npos)
      << readText(err);
  EXPECT_NE(readText(err).find(std::strerror(EFBIG)), std::string::npos) << readText(err);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"in.png", "host.out", "host.err", "mattora-render.log"}));
  fs::remove_all(folder);
}

// A shader library that does not load: the tile fails with the cache's reason, and the host
// says that the service logged errors and where.
TEST(EndToEndRender, ABrokenShaderLibraryIsReportedWithItsCause) {
  namespace fs = std::filesystem;
  BundleCopy bundle("broken-library");
  fs::remove(bundle.resource("default.metallib"));
  std::ofstream(bundle.resource("default.metallib")) << "not a shader library";
  const fs::path folder =
      fs::temp_directory_path() / ("render-broken-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string in = (folder / "in.png").string(), out = (folder / "out.png").string();
  ASSERT_TRUE(writePNG(in, codedFrame(8, 6), 8, nullptr));
  for (const char* format : {"bgra8", "rgba16f"}) {
    SCOPED_TRACE(format);
    auto run = runHost({"--bundle", bundle.path(), "render", in, out, "--format", format});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Unable to create device cache for the tile's GPU: "), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("No command queue"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the service logged"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find((folder / "mattora-render.log").string()), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out));
  }
  EXPECT_NE(
      readText(folder / "mattora-render.log").find("Unable to create device cache in Mattora. "),
      std::string::npos);
  fs::remove_all(folder);
}

// Kilobytes of shared memory resident in process `pid` (RssShmem), or -1.
long residentSharedKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssShmem:")) return std::stol(line.substr(9));
  return -1;
}

// A small request whose four sources each claim 256 MiB of sparse memory: the service maps and
// touches only what the draw reads of the first, not a gigabyte.
TEST(EndToEndRender, ASmallRequestFaultsInOnlyWhatItDraws) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok()) << instance.error().localizedDescription;
  const pid_t pid = (*service)->processIdentifier();

  constexpr std::uint32_t kSide = 8192;  // BGRA: 256 MiB
  const iosurface::SurfaceDescription huge{kSide, kSide, kSide * 4, iosurface::kPixelFormat32BGRA};
  std::vector<fxplug::FxImageTile> sources;
  for (int i = 0; i < 4; ++i) {
    xpc::UniqueFd memory(::memfd_create("sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(memory.valid());
    ASSERT_EQ(::ftruncate(memory.get(), off_t{kSide} * kSide * 4), 0);
    ASSERT_EQ(::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL), 0);
    // Never mapped here either: the host only passes the descriptor on.
    sources.push_back({{0, 0, int(kSide), int(kSide)},
                       {0, 0, 16, 16},
                       metal::kDefaultRegistryID,
                       iosurface::IOSurface::lookupFromFileDescriptor(memory.get(), huge)});
    ASSERT_TRUE(sources.back().ioSurface);
  }
  const fxplug::FxRect tile{0, 0, 16, 16};
  fxplug::FxImageTile destination{tile, tile, metal::kDefaultRegistryID,
                                  surfaceFromImage({}, tile, iosurface::kPixelFormat32BGRA)};

  const long before = residentSharedKiB(pid);
  ASSERT_GE(before, 0);
  auto drawn = (*instance)->renderDestinationImage(destination, sources, std::nullopt,
                                                   fxplug::CMTimeMake(0, 24));
  ASSERT_TRUE(drawn.ok()) << drawn.error().localizedDescription;
  EXPECT_LT(residentSharedKiB(pid) - before, 64 * 1024);
}

// Frame after frame, the host sends the same surfaces from its pool and the service keeps the
// mappings it made of them: the surfaces mapped on both sides stay the same set.
TEST(EndToEndRender, FramesReuseTheirSurfacesOnBothSides) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok() && (*instance)->addParameters().ok());
  ASSERT_TRUE((*instance)->setParameterValue(1001, foundation::Value(2)).ok());
  // Four tile sizes: whole tiles, the last column, the last row and the corner. One thread, so
  // that every frame needs the same surfaces at the same moments.
  FrameRenderer renderer(**instance,
                         {iosurface::kPixelFormat64RGBAHalf, 48, 32, 1, metal::kDefaultRegistryID});
  const Image source = codedFrame(131, 77);
  // The host's surfaces, and how many mappings the service holds of each of them.
  auto hostSurfaces = [&] {
    std::set<unsigned long long> surfaces;
    for (const auto& [inode, count] : testsupport::memfdMappings(::getpid()))
      surfaces.insert(inode);
    return surfaces;
  };
  auto sharedMappings = [&] {
    std::map<unsigned long long, int> shared;
    const auto host = hostSurfaces();
    for (const auto& [inode, count] : testsupport::memfdMappings((*service)->processIdentifier()))
      if (host.contains(inode)) shared[inode] = count;
    return shared;
  };
  // The most mappings the service holds of one surface.
  auto mostMappings = [](const std::map<unsigned long long, int>& mappings) {
    int most = 0;
    for (const auto& [inode, count] : mappings) most = std::max(most, count);
    return most;
  };
  std::optional<Image> first;
  std::set<unsigned long long> ours;
  int mostForTheFirstFrame = 0;
  for (int frame = 0; frame < 4; ++frame) {
    auto keyed = renderer.render(source, fxplug::CMTimeMake(frame, 24));
    ASSERT_TRUE(keyed.ok()) << keyed.error().localizedDescription;
    if (frame == 0) {
      first = std::move(*keyed);
      ours = hostSurfaces();
      const auto shared = sharedMappings();
      EXPECT_FALSE(shared.empty());
      mostForTheFirstFrame = mostMappings(shared);
      continue;
    }
    EXPECT_EQ(keyed->rgba, first->rgba) << "saliency keeps no state from frame to frame";
    EXPECT_EQ(hostSurfaces(), ours) << "the host made new surfaces";
    // The service reuses its mapping of a surface rather than mapping it again for each tile.
    // It may let go of one that no tile has asked for in a second (a slow build takes that for
    // a frame) and map it again later, so which surfaces it holds can change; how many
    // mappings of one it holds cannot grow.
    EXPECT_LE(mostMappings(sharedMappings()), mostForTheFirstFrame)
        << "the service maps a surface it holds again";
  }
}

// A folder of `count` frames named 000.png .. in `in`, and the paths each goes to in `out`.
SequenceRenderer::Frames writeSequence(const std::filesystem::path& in,
                                       const std::filesystem::path& out, int count, int bitDepth) {
  std::filesystem::create_directories(in);
  std::filesystem::create_directories(out);
  SequenceRenderer::Frames frames;
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.png", i);
    Image frame = codedFrame(64, 48);
    for (std::size_t k = 0; k < frame.rgba.size(); k += 4) frame.rgba[k] *= float(i + 1) / count;
    EXPECT_TRUE(writePNG((in / name).string(), frame, bitDepth, nullptr));
    frames.emplace_back((in / name).string(), (out / name).string());
  }
  return frames;
}

// The effect with saliency, whose drawing does not depend on the model's state.
std::unique_ptr<EffectInstance> saliencyEffect(const std::shared_ptr<EffectService>& service) {
  auto instance = service->createInstance();
  if (!instance || !(*instance)->addParameters() ||
      !(*instance)->setParameterValue(1001, foundation::Value(2)))
    return nullptr;
  return std::move(*instance);
}

TEST(EndToEndSequence, ReadingAheadAndWritingBehindWritesWhatTheFrameLoopWrites) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("sequence-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok());
  for (auto format : {iosurface::kPixelFormat32BGRA, iosurface::kPixelFormat64RGBAHalf,
                      iosurface::kPixelFormat128RGBAFloat})
    for (int bitDepth : {8, 16}) {
      SCOPED_TRACE(std::to_string(format) + " " + std::to_string(bitDepth) + " bits");
      const auto frames = writeSequence(folder / "in", folder / "out", 7, bitDepth);
      const FrameRenderer::Options options{format, 32, 32, 2, metal::kDefaultRegistryID};
      // The reference: one frame after another, as floats.
      auto effect = saliencyEffect(*service);
      ASSERT_TRUE(effect);
      FrameRenderer frameRenderer(*effect, options);
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < frames.size(); ++i) {
        auto source = readPNG(frames[i].first, nullptr);
        ASSERT_TRUE(source);
        auto keyed = frameRenderer.render(*source, fxplug::CMTimeMake(std::int64_t(i), 24));
        ASSERT_TRUE(keyed.ok()) << keyed.error().localizedDescription;
        const std::string path = (folder / "expected.png").string();
        ASSERT_TRUE(writePNG(path, *keyed, source->bitDepth, nullptr));
        expected.push_back(readText(path));
      }
      effect = saliencyEffect(*service);
      ASSERT_TRUE(effect);
      std::vector<std::size_t> progress;
      auto failed = SequenceRenderer(*effect, {options, 2, 3}).render(frames, [&](std::size_t n) {
        progress.push_back(n);
      });
      ASSERT_FALSE(failed) << *failed;
      for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(readText(frames[i].second), expected[i]) << "frame " << i;
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), frames.size());
      fs::remove_all(folder);
    }
}

// Once a render is stopping, no frame is drawn, whatever the drawing was waiting for when the
// stop came: here it comes during the progress report that precedes a frame's drawing. The
// service prints its diagnostics for each frame it draws: they grow with every frame drawn.
TEST(EndToEndSequence, AStopWhileTheDrawingWaitsDrawsNoFurtherFrame) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("sequence-stop-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path printed = folder / "printed";
  xpc::UniqueFd output(::open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(output.valid());
  EffectService::Options serviceOptions;
  serviceOptions.standardOutput = output.get();
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE, serviceOptions);
  ASSERT_TRUE(service.ok());
  auto effect = saliencyEffect(*service);
  ASSERT_TRUE(effect);
  const auto frames = writeSequence(folder / "in", folder / "out", 8, 8);
  auto drawn = [&] {
    const std::string text = readText(printed);
    return std::count(text.begin(), text.end(), '\n');
  };
  std::stop_source stop;
  long drawnAtTheStop = -1;
  const FrameRenderer::Options options{iosurface::kPixelFormat64RGBAHalf, 0, 0, 1,
                                       metal::kDefaultRegistryID};
  auto failed = SequenceRenderer(*effect, {options, 1, 1})
                    .render(
                        frames,
                        [&](std::size_t) {
                          if (stop.stop_requested()) return;
                          drawnAtTheStop = drawn();
                          stop.request_stop();
                        },
                        stop.get_token());
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->starts_with("stopped with")) << *failed;
  ASSERT_GE(drawnAtTheStop, 1) << "no progress was reported";
  EXPECT_EQ(drawn(), drawnAtTheStop) << "a frame was drawn after the stop";
  fs::remove_all(folder);
}

TEST(EndToEndSequence, TheEarliestFailingFrameEndsTheRunAndNothingIsHalfWritten) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("sequence-" + std::to_string(::getpid()));
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok());
  struct Case {
    const char* name;
    std::size_t failing;
    std::function<void(const SequenceRenderer::Frames&)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"unreadable input", 3,
       [](const SequenceRenderer::Frames& frames) {
         std::ofstream(frames[3].first, std::ios::trunc) << "not a picture";
       },
       " is not a PNG file"},
      {"output in the way", 2,
       [](const SequenceRenderer::Frames& frames) {
         fs::create_directories(fs::path(frames[2].second) / "taken");
       },
       ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    const auto frames = writeSequence(folder / "in", folder / "out", 12, 8);
    c.spoil(frames);
    auto effect = saliencyEffect(*service);
    ASSERT_TRUE(effect);
    auto failed =
        SequenceRenderer(
            *effect, {{iosurface::kPixelFormat32BGRA, 0, 0, 1, metal::kDefaultRegistryID}, 2, 3})
            .render(frames);
    ASSERT_TRUE(failed);
    if (c.failing == 3) {
      EXPECT_EQ(*failed, frames[3].first + c.reason);
    } else {
      EXPECT_EQ(failed->rfind("cannot write " + frames[2].second, 0), 0u) << *failed;
      EXPECT_NE(failed->find(c.reason), std::string::npos) << *failed;
    }
    for (std::size_t i = 0; i < c.failing; ++i) EXPECT_TRUE(fs::is_regular_file(frames[i].second));
    for (const auto& entry : fs::recursive_directory_iterator(folder / "out"))
      EXPECT_NE(entry.path().extension(), ".partial") << entry.path();
  }
  fs::remove_all(folder);
}

// Starts mattora-host with `args`, its standard output thrown away and its standard error
// written to `errors`, or to the descriptor `errorFd` when one is given; its pid, or -1.
pid_t startHost(const std::vector<std::string>& args, const std::string& errors = "/dev/null",
                int errorFd = -1) {
  std::string program = MATTORA_HOST_PROGRAM;
  std::vector<std::string> arguments = args;
  std::vector<char*> argv{program.data()};
  for (auto& arg : arguments) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (errorFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, errorFd, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// The host's only child, its service; 0 while it has none.
pid_t serviceOf(pid_t host) {
  pid_t service = 0;
  std::ifstream("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children") >>
      service;
  return service;
}

// `count` frames of 320x240 pixels named 0000.png .. in `folder`, made afresh; false when one
// cannot be written.
bool writeFrames(const std::filesystem::path& folder, int count) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const Image frame = codedFrame(320, 240);
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.png", i);
    if (!writePNG((folder / name).string(), frame, 8, nullptr)) return false;
  }
  return true;
}

// Core dumps off for the programs this test starts (they inherit it), as long as it lives.
class NoCoreDumps {
 public:
  NoCoreDumps() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    rlimit none{0, saved_.rlim_max};
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreDumps() { ::setrlimit(RLIMIT_CORE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(EndToEndRender, KillingTheServiceMidSequenceFailsTheHost) {
  {
    auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
    ASSERT_TRUE(service.ok());
    auto instance = (*service)->createInstance();
    ASSERT_TRUE(instance.ok() && (*instance)->addParameters().ok());
    ASSERT_TRUE((*instance)->setParameterValue(1001, foundation::Value(2)).ok());
    FrameRenderer renderer(**instance,
                           {iosurface::kPixelFormat64RGBAHalf, 0, 0, 1, metal::kDefaultRegistryID});
    auto frame = renderer.render(codedFrame(16, 16), fxplug::CMTimeMake(0, 24));
    ASSERT_TRUE(frame.ok()) << frame.error().localizedDescription;
  }
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("render-kill-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  ASSERT_TRUE(writeFrames(folder / "in", 400));
  const pid_t host = startHost({"render", (folder / "in").string(), (folder / "out").string(),
                                "--tile", "100x100", "--param", "1001=2"});
  ASSERT_GT(host, 0);

  // Once frames come out, the service is the host's only child.
  pid_t service = 0;
  for (int i = 0; i < 3000 && !service; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    if (fs::is_directory(folder / "out") && !fs::is_empty(folder / "out", ec))
      service = serviceOf(host);
  }
  ASSERT_GT(service, 0) << "no frame came out";
  ::kill(service, SIGKILL);
  EXPECT_EQ(waitForExit(host, 60), 1);
  EXPECT_LT(std::distance(fs::directory_iterator(folder / "out"), fs::directory_iterator()), 400);
  fs::remove_all(folder);
}

// Two runs writing the same OUT at once, each with its own parameters: every file in OUT is
// one run's whole output, both runs succeed, and no temporary file is left.
TEST(EndToEndRender, TwoRunsWritingTheSameOutputAtOnceLeaveOneRunsWholeOutput) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("render-same-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "in");
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(writePNG((root / "in" / ("f" + std::to_string(i) + ".png")).string(),
                         codedFrame(96 + 16 * i, 64), 8, nullptr));
  const std::vector<std::string> settings[2] = {{"--param", "1001=2"},
                                                {"--param", "1001=2", "--param", "2000=1"}};
  struct Case {
    const char* name;
    fs::path input, output;  // output's folder holds the output and the log
  };
  const Case cases[] = {
      {"one frame", root / "in/f0.png", root / "single/same.png"},
      {"a sequence", root / "in", root / "sequence/out"},
  };
  // The PNG files under `output` (the file, or the folder's frames) by name, and whether its
  // folder holds anything else but the log.
  auto outputs = [](const fs::path& output, bool& stray) {
    std::map<std::string, std::string> files;
    stray = false;
    for (const auto& entry : fs::recursive_directory_iterator(output.parent_path())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory()) continue;
      if (name.ends_with(".png"))
        files[fs::relative(entry.path(), output.parent_path()).string()] = readText(entry.path());
      else if (name != "mattora-render.log")
        stray = true;
    }
    return files;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto render = [&](int run) {
      std::vector<std::string> args{"render", c.input.string(), c.output.string()};
      args.insert(args.end(), settings[run].begin(), settings[run].end());
      return runHost(args);
    };
    // Each run's output, written alone.
    std::map<std::string, std::string> alone[2];
    for (int run = 0; run < 2; ++run) {
      fs::remove_all(c.output.parent_path());
      fs::create_directories(c.output.parent_path());
      auto done = render(run);
      ASSERT_EQ(done.status, 0) << done.err;
      bool stray = false;
      alone[run] = outputs(c.output, stray);
    }
    ASSERT_EQ(alone[0].size(), alone[1].size());
    ASSERT_NE(alone[0], alone[1]) << "the runs must write different files";
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      HostRun first;
      std::thread other([&] { first = render(0); });
      HostRun second = render(1);
      other.join();
      EXPECT_EQ(first.status, 0) << first.err;
      EXPECT_EQ(second.status, 0) << second.err;
      bool stray = true;
      const auto files = outputs(c.output, stray);
      EXPECT_FALSE(stray) << "a temporary file was left";
      ASSERT_EQ(files.size(), alone[0].size());
      for (const auto& [name, bytes] : files)
        EXPECT_TRUE(bytes == alone[0].at(name) || bytes == alone[1].at(name))
            << name << " is no run's whole output";
    }
  }
  fs::remove_all(root);
}

// A stop requested while a sequence renders, here from its progress report: the render ends
// soon, says how many frames it wrote, and leaves only those, each whole.
TEST(EndToEndSequence, AStopEndsTheRenderLeavingOnlyWholeFrames) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("sequence-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok());
  auto effect = saliencyEffect(*service);
  ASSERT_TRUE(effect);
  const auto frames = writeSequence(folder / "in", folder / "out", 60, 8);
  std::stop_source stop;
  auto failed =
      SequenceRenderer(*effect,
                       {{iosurface::kPixelFormat32BGRA, 0, 0, 1, metal::kDefaultRegistryID}, 2, 3})
          .render(
              frames,
              [&](std::size_t written) {
                if (written >= 3) stop.request_stop();
              },
              stop.get_token());
  ASSERT_TRUE(failed) << "the render was not stopped";
  std::size_t whole = 0;
  for (const auto& entry : fs::directory_iterator(folder / "out")) {
    SCOPED_TRACE(entry.path().string());
    ASSERT_EQ(entry.path().extension(), ".png") << "a temporary file was left";
    auto keyed = readPNG(entry.path().string(), nullptr);
    ASSERT_TRUE(keyed) << "a frame is not whole";
    ++whole;
  }
  EXPECT_GE(whole, 3u);
  EXPECT_LT(whole, frames.size());
  EXPECT_EQ(*failed, "stopped with " + std::to_string(whole) + " of 60 frames written");
  fs::remove_all(folder);
}

// Waits up to `seconds` for the process group `group` to have no member left (its leader is
// reaped by whoever inherits it); whether it came to that.
bool groupEnds(pid_t group, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// SIGINT, SIGTERM, SIGHUP or SIGQUIT during a sequence, or SIGPIPE when the reader of its
// standard error has gone: the host stops, ends its service with the service's whole group,
// leaves only whole frames and no temporary file, and ends by the signal itself, so that a
// shell loop or make stops too.
TEST(EndToEndRender, ASignalStopsTheRenderLeavingOnlyWholeFrames) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("render-signal-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  constexpr int kFrames = 150;
  ASSERT_TRUE(writeFrames(folder / "in", kFrames));
  NoCoreDumps noCoreDumps;  // SIGQUIT's default action dumps core
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(signal));
    // The host inherits this process's handling, which a test runner started in the background
    // may have set to ignore SIGINT: the host keeps an ignored signal ignored.
    SignalDisposition byDefault(signal, SIG_DFL);
    fs::remove_all(folder / "out");
    // SIGPIPE comes from the host's own progress line, written into a pipe no one reads.
    int brokenPipe[2] = {-1, -1};
    if (signal == SIGPIPE) {
      ASSERT_EQ(::pipe2(brokenPipe, O_CLOEXEC), 0);
      ::close(brokenPipe[0]);
    }
    const pid_t host = startHost({"render", (folder / "in").string(), (folder / "out").string(),
                                  "--tile", "100x100", "--param", "1001=2"},
                                 "/dev/null", brokenPipe[1]);
    if (brokenPipe[1] >= 0) ::close(brokenPipe[1]);
    ASSERT_GT(host, 0);
    std::size_t atSignal = 0;
    pid_t service = 0;
    if (signal != SIGPIPE) {
      // Signalled once a few frames are out.
      auto framesOut = [&] {
        std::error_code ec;
        std::size_t count = 0;
        for (fs::directory_iterator entry(folder / "out", ec);
             !ec && entry != fs::directory_iterator(); entry.increment(ec))
          count += entry->path().extension() == ".png";
        return count;
      };
      for (int i = 0; i < 6000 && framesOut() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      atSignal = 3;
      service = serviceOf(host);
      ASSERT_GT(service, 0) << "the host has no service";
      ::kill(host, signal);
    }
    EXPECT_EQ(howItEnded(waitForEnd(host, 60)), bySignal(signal));
    if (service) {
      EXPECT_TRUE(groupEnds(service, 30))
          << "the service or a process it started outlived the host";
    }
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(folder / "out")) {
      SCOPED_TRACE(entry.path().string());
      ASSERT_EQ(entry.path().extension(), ".png") << "a temporary file was left";
      auto keyed = readPNG(entry.path().string(), nullptr);
      ASSERT_TRUE(keyed) << "a frame is not whole";
      EXPECT_EQ(keyed->width, 320);
      ++written;
    }
    EXPECT_GE(written, atSignal);
    EXPECT_LT(written, std::size_t(kFrames)) << "the render was not stopped";
  }
  fs::remove_all(folder);
}

// The kernel functions the threads of process `pid` wait in (their wchan), those the system
// tells: none where it hides them (a "0" or nothing for every thread).
std::set<std::string> waitChannels(pid_t pid) {
  std::set<std::string> channels;
  std::error_code ec;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && task != std::filesystem::directory_iterator(); task.increment(ec))
    if (auto name = readText(task->path() / "wchan"); !name.empty() && name != "0")
      channels.insert(name);
  return channels;
}

// A stop ends the host wherever it is: here blocked opening a FIFO that no one opens, as IN
// (a reading thread waits) or as the log (the main thread waits), which no stop request
// reaches. The host still ends by the signal, with its service.
TEST(EndToEndRender, ASignalEndsAHostBlockedOnAFifo) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("render-fifo-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "in.png").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "log").c_str(), 0600), 0);
  ASSERT_TRUE(writePNG((folder / "frame.png").string(), codedFrame(16, 16), 8, nullptr));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
  };
  const std::string dir = folder.string() + "/";
  const Case cases[] = {
      {"a FIFO as IN", {"render", dir + "in.png", dir + "out.png", "--param", "1001=2"}, SIGINT},
      {"a FIFO as IN", {"render", dir + "in.png", dir + "out.png", "--param", "1001=2"}, SIGTERM},
      {"a FIFO as the log",
       {"render", dir + "frame.png", dir + "out.png", "--log", dir + "log"},
       SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + strsignal(c.signal));
    SignalDisposition byDefault(c.signal, SIG_DFL);
    const pid_t host = startHost(c.args);
    ASSERT_GT(host, 0);
    // Whether a thread of the host waits for the other end of a FIFO to be opened.
    auto waitsOnAFifo = [&] { return waitChannels(host).count("wait_for_partner") != 0; };
    for (int i = 0; i < 3000 && !waitsOnAFifo(); ++i) {
      if (i == 300 && waitChannels(host).empty()) {
        ::kill(host, SIGKILL);
        waitForEnd(host, 30);
        fs::remove_all(folder);
        GTEST_SKIP() << "the system does not tell where a thread waits";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitsOnAFifo());
    const pid_t service = serviceOf(host);
    ::kill(host, c.signal);
    // Within about a second; the bound only keeps a broken host from hanging the test.
    EXPECT_EQ(howItEnded(waitForEnd(host, 30)), bySignal(c.signal));
    // Killed at once; reaped by whoever inherits it.
    if (service) {
      EXPECT_TRUE(processEnds(service, 10)) << "the service outlived the host";
    }
    EXPECT_FALSE(fs::exists(folder / "out.png"));
  }
  fs::remove_all(folder);
}

// A signal that comes while the service starts is a stop before the work began, not a failure
// of the service; and a service outlives no host, however the host ends.
TEST(EndToEndRender, ASignalDuringStartUpSaysNoFrameWasWritten) {
  namespace fs = std::filesystem;
  ScriptBundle bundle("starting-host-service", kSleepingScript);
  const fs::path folder =
      fs::temp_directory_path() / ("render-start-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_TRUE(writePNG((folder / "in.png").string(), codedFrame(16, 16), 8, nullptr));
  const std::string errors = (folder / "errors").string();
  SignalDisposition byDefault(SIGTERM, SIG_DFL);
  const pid_t host = startHost({"--bundle", bundle.path(), "render", (folder / "in.png").string(),
                                (folder / "out.png").string()},
                               errors);
  ASSERT_GT(host, 0);
  const pid_t sleeper = waitForPidFile(bundle.file("sleep.pid"), 30);
  ASSERT_GT(sleeper, 0) << "the script did not start";
  ::kill(host, SIGTERM);
  EXPECT_EQ(howItEnded(waitForEnd(host, 20)), bySignal(SIGTERM));
  const std::string said = readText(errors);
  EXPECT_NE(said.find("mattora-host: stopped before any frame was written"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("was ended by the host"), std::string::npos) << said;
  EXPECT_TRUE(processEnds(sleeper, 10));
  ::kill(sleeper, SIGKILL);
  fs::remove_all(folder);
}

// Neither program lets a file, socket or surface take a standard stream's number: a host
// started with all three closed opens /dev/null onto them, and gives its service /dev/null to
// read and pipes of its own to write to, whichever command runs, so that the service never
// writes to the terminal itself either (where `stty tostop` would stop it unseen).
TEST(EndToEnd, StandardStreamsAreAlwaysOpenAndTheServiceWritesThroughTheHost) {
  namespace fs = std::filesystem;
  // Read before the script writes its list anywhere: the shell's own descriptors.
  ScriptBundle bundle("streams-service",
                      "fds=''\n"
                      "for p in $$ $PPID; do for n in 0 1 2; do\n"
                      "  fds=\"$fds$(readlink /proc/$p/fd/$n) \"\n"
                      "done; done\n"
                      "echo $fds | tr ' ' '\\n' > \"$BUNDLE_FOLDER/fds.tmp\"\n"
                      "mv \"$BUNDLE_FOLDER/fds.tmp\" \"$BUNDLE_FOLDER/fds\"\n"
                      "exec sleep 1000\n");
  const fs::path in =
      fs::temp_directory_path() / ("streams-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(writePNG(in.string(), codedFrame(8, 8), 8, nullptr));
  const std::vector<std::vector<std::string>> commands = {
      {"params"}, {"render", in.string(), in.string() + ".out.png", "--show-log"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    fs::remove(bundle.file("fds"));
    std::string program = MATTORA_HOST_PROGRAM;
    std::vector<std::string> args{"--bundle", bundle.path()};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    pid_t host = -1;
    ASSERT_EQ(posix_spawn(&host, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 3000 && !fs::exists(bundle.file("fds")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream listing(bundle.file("fds"));
    std::vector<std::string> targets;
    for (std::string line; std::getline(listing, line);) targets.push_back(line);
    ::kill(host, SIGTERM);
    waitForEnd(host, 20);
    ASSERT_EQ(targets.size(), 6u);
    EXPECT_EQ(targets[0], "/dev/null") << "the service's standard input";
    EXPECT_TRUE(targets[1].starts_with("pipe:")) << "the service's standard output: " << targets[1];
    EXPECT_TRUE(targets[2].starts_with("pipe:")) << "the service's standard error: " << targets[2];
    for (int fd = 0; fd <= 2; ++fd)
      EXPECT_EQ(targets[3 + fd], "/dev/null") << "the host's descriptor " << fd;
  }
  fs::remove(in);
}

// How a service that could not start ended, and why as far as it said: a host that inherited
// SIGCHLD ignored still reaps its service and tells its exit status, and a render whose
// service writes to the log shows the service's last line.
TEST(EndToEnd, AServiceThatEndsAtStartIsReportedWithItsStatusAndLastWords) {
  namespace fs = std::filesystem;
  const std::string loader =
      "Script-Service: error while loading shared libraries: libonnxruntime.so.1: cannot open "
      "shared object file: Permission denied";
  ScriptBundle failing("failing-service",
                       "echo 'starting' >&2\necho '" + loader + "' >&2\nexit 127\n");
  const fs::path folder = fs::temp_directory_path() / ("start-fail-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_TRUE(writePNG((folder / "in.png").string(), codedFrame(8, 8), 8, nullptr));
  const std::string errors = (folder / "errors").string();

  pid_t params = -1;
  {
    SignalDisposition ignored(SIGCHLD, SIG_IGN);  // the host inherits it
    params = startHost({"--bundle", failing.path(), "params"}, errors);
  }
  ASSERT_GT(params, 0);
  waitForEnd(params, 30);
  EXPECT_NE(readText(errors).find("exited with status 127"), std::string::npos) << readText(errors);

  const pid_t render = startHost({"--bundle", failing.path(), "render",
                                  (folder / "in.png").string(), (folder / "out.png").string()},
                                 errors);
  EXPECT_EQ(howItEnded(waitForEnd(render, 30)), "exit 1");
  const std::string said = readText(errors);
  EXPECT_NE(said.find("exited with status 127"), std::string::npos) << said;
  EXPECT_NE(said.find("the service's last output, in " + (folder / "mattora-render.log").string() +
                      ": " + loader),
            std::string::npos)
      << said;

  // The folders made for a render that never started go again.
  const pid_t shown = startHost({"--bundle", failing.path(), "render", (folder / "in.png").string(),
                                 (folder / "made" / "deeper" / "out.png").string(), "--show-log"},
                                errors);
  EXPECT_EQ(howItEnded(waitForEnd(shown, 30)), "exit 1");
  EXPECT_FALSE(fs::exists(folder / "made"));
  fs::remove_all(folder);
}

// A command whose service's output cannot be written where the host sends it fails, its own
// result written all the same.
TEST(EndToEnd, ServiceOutputThatCannotBeWrittenFailsTheCommand) {
  namespace fs = std::filesystem;
  // The real service, after a line on its standard error, which the host carries to its own.
  BundleCopy speaking("speaking-service");
  const fs::path executable = fs::path(speaking.path()) / "Contents/MacOS/Mattora-XPC-Service";
  fs::remove(executable);
  std::ofstream(executable) << "#!/bin/sh\necho 'a line from the service' >&2\nexec '"
                            << MATTORA_SERVICE_BUNDLE << "/Contents/MacOS/Mattora-XPC-Service'\n";
  fs::permissions(executable, fs::perms::owner_all);
  const fs::path folder =
      fs::temp_directory_path() / ("service-output-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ASSERT_TRUE(writePNG((folder / "in.png").string(), codedFrame(8, 8), 8, nullptr));
  const std::vector<std::vector<std::string>> commands = {
      {"params"},
      {"properties"},
      {"render", (folder / "in.png").string(), (folder / "out.png").string(), "--show-log"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args{"--bundle", speaking.path()};
    args.insert(args.end(), command.begin(), command.end());
    const pid_t host = startHost(args, "/dev/full");
    ASSERT_GT(host, 0);
    EXPECT_EQ(howItEnded(waitForEnd(host, 60)), "exit 1");
    const pid_t heard = startHost(args, (folder / "errors").string());
    ASSERT_GT(heard, 0);
    EXPECT_EQ(howItEnded(waitForEnd(heard, 60)), "exit 0") << readText(folder / "errors");
  }
  fs::remove_all(folder);
}

// A service that never answers: a signal still ends the host at once, with the service and
// what it started; and the service is killed with its host even when the host is killed
// outright (kill -9, a job killer's group kill) while the service never reads its connection.
TEST(EndToEndRender, AHungServiceEndsWithItsHost) {
  struct Case {
    const char* script;
    const char* pidFile;  // of the process that must not outlive the host
    int signal;
  };
  const Case cases[] = {
      {kSleepingScript, "sleep.pid", SIGTERM},
      {"echo $$ > \"$BUNDLE_FOLDER/service.pid.tmp\"\n"
       "mv \"$BUNDLE_FOLDER/service.pid.tmp\" \"$BUNDLE_FOLDER/service.pid\"\n"
       "exec sleep 1000\n",
       "service.pid", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    ScriptBundle bundle("hung-host-service", c.script);
    const pid_t host = startHost({"--bundle", bundle.path(), "params"});
    ASSERT_GT(host, 0);
    const pid_t left = waitForPidFile(bundle.file(c.pidFile), 30);
    ASSERT_GT(left, 0) << "the script did not start";
    ::kill(host, c.signal);
    // Far less than the host's call timeout of 30 s, which would end it anyway.
    EXPECT_EQ(howItEnded(waitForEnd(host, 20)), bySignal(c.signal));
    EXPECT_TRUE(processEnds(left, 10)) << left << " outlived the host";
    ::kill(left, SIGKILL);
  }
}

// A signal the host was started with ignored, as under nohup, stays ignored: the render runs
// to its end.
TEST(EndToEndRender, ASignalTheHostWasStartedIgnoringStaysIgnored) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("render-nohup-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  constexpr int kFrames = 12;
  ASSERT_TRUE(writeFrames(folder / "in", kFrames));
  pid_t host = -1;
  {
    SignalDisposition ignored(SIGHUP, SIG_IGN);  // the child inherits it
    host = startHost({"render", (folder / "in").string(), (folder / "out").string(), "--tile",
                      "100x100", "--param", "1001=2"});
  }
  ASSERT_GT(host, 0);
  for (int i = 0; i < 6000 && !fs::exists(folder / "out/0000.png"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(host, SIGHUP);
  EXPECT_EQ(waitForExit(host, 300), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "out"), fs::directory_iterator()),
            kFrames);
  fs::remove_all(folder);
}

// A long-lived service gives back the host's surfaces: once the host has let its surfaces go
// and the service has been idle for a while, the service maps none of them, so the system
// frees them; the service keys the next frame as before.
TEST(EndToEndRender, AnIdleServiceLetsGoOfTheSurfacesTheHostLetGo) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok() && (*instance)->addParameters().ok());
  ASSERT_TRUE((*instance)->setParameterValue(1001, foundation::Value(2)).ok());
  const pid_t pid = (*service)->processIdentifier();
  const Image source = codedFrame(131, 77);
  const FrameRenderer::Options options{iosurface::kPixelFormat64RGBAHalf, 48, 32, 1,
                                       metal::kDefaultRegistryID};
  std::set<unsigned long long> sent;  // the host's surfaces that the service mapped
  std::optional<Image> keyed;
  {
    FrameRenderer renderer(**instance, options);
    auto frame = renderer.render(source, fxplug::CMTimeMake(0, 24));
    ASSERT_TRUE(frame.ok()) << frame.error().localizedDescription;
    keyed = std::move(*frame);
    const auto host = testsupport::memfdMappings(::getpid());
    for (const auto& [inode, count] : testsupport::memfdMappings(pid))
      if (host.contains(inode)) sent.insert(inode);
  }
  ASSERT_FALSE(sent.empty());

  auto stillMapped = [&] {
    std::set<unsigned long long> still;
    for (const auto& [inode, count] : testsupport::memfdMappings(pid))
      if (sent.contains(inode)) still.insert(inode);
    return still;
  };
  for (int i = 0; i < 100 && !stillMapped().empty(); ++i)  // the service gives back within ~2 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(stillMapped().empty());

  FrameRenderer renderer(**instance, options);
  auto again = renderer.render(source, fxplug::CMTimeMake(1, 24));
  ASSERT_TRUE(again.ok()) << again.error().localizedDescription;
  EXPECT_EQ(again->rgba, keyed->rgba);
}

}  // namespace
}  // namespace host
