// The real effect service, started from its bundle: through the host library, and through the
// mattora-host program as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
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
#include <mutex>
#include <sstream>
#include <thread>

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

// Runs mattora-host with `args`; its exit status and standard output.
std::pair<int, std::string> runHost(std::vector<std::string> args) {
  auto out =
      std::filesystem::temp_directory_path() / ("host-" + std::to_string(::getpid()) + ".out");
  std::string program = MATTORA_HOST_PROGRAM;
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  std::filesystem::remove(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(EndToEnd, TheHostProgramFindsTheServiceBesideItself) {
  auto [paramsStatus, params] = runHost({"params"});
  EXPECT_EQ(paramsStatus, 0);
  EXPECT_EQ(params.rfind("99  custom", 0), 0u) << params;
  EXPECT_NE(params.find("\n503  push button"), std::string::npos) << params;

  auto [stateStatus, state] = runHost({"state", "--param", "2002=300", "--time", "1.5"});
  EXPECT_EQ(stateStatus, 0);
  EXPECT_NE(state.find("128  00 00 00 00 00 00 00 00 2c 01 00 00 d2 07 00 00"), std::string::npos)
      << state;

  EXPECT_EQ(runHost({"state", "--param", "2002=301"}).first, 1);
  EXPECT_EQ(runHost({"state", "--param", "9999=1"}).first, 1);
  EXPECT_EQ(runHost({"frobnicate"}).first, 2);
  EXPECT_EQ(runHost({"--help"}).first, 0);
}

// Until the service can draw tiles these tests wait for it, and turn on by themselves.
bool cannotRenderTiles(const foundation::Error& error) {
  return error.localizedDescription.find("cannot render tiles") != std::string::npos;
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
      if (error && cannotRenderTiles(*error)) GTEST_SKIP() << error->localizedDescription;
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

  auto [status, printed] = runHost({"render", in, out, "--tile", "16x16", "--threads", "4",
                                    "--format", "bgra8", "--param", "1001=2"});
  std::ifstream logFile(folder / "mattora-render.log");
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  if (status == 1 && log.empty() && !fs::exists(out)) {
    // The service's error went to standard error; ask the library whether it can draw.
    auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
    ASSERT_TRUE(service.ok());
    auto instance = (*service)->createInstance();
    ASSERT_TRUE(instance.ok() && (*instance)->addParameters().ok());
    FrameRenderer renderer(**instance, {});
    auto frame = renderer.render(codedFrame(4, 4), fxplug::CMTimeMake(0, 24));
    if (!frame && cannotRenderTiles(frame.error()))
      GTEST_SKIP() << frame.error().localizedDescription;
  }
  ASSERT_EQ(status, 0) << printed;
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

  EXPECT_EQ(runHost({"render", in, out, "--param", "9999=1"}).first, 1);
  EXPECT_EQ(runHost({"render", in, out, "--param", "2002=301"}).first, 1);
  EXPECT_EQ(runHost({"render", (folder / "missing.png").string(), out}).first, 1);
  EXPECT_EQ(runHost({"render", in, out, "--format", "yuv"}).first, 2);
  EXPECT_EQ(runHost({"render", in, out, "--tile", "0x4"}).first, 2);
  EXPECT_EQ(runHost({"render", in}).first, 2);
  fs::remove_all(folder);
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

std::string fileBytes(const std::string& path) {
  std::stringstream bytes;
  bytes << std::ifstream(path, std::ios::binary).rdbuf();
  return bytes.str();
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
        if (!keyed && cannotRenderTiles(keyed.error()))
          GTEST_SKIP() << keyed.error().localizedDescription;
        ASSERT_TRUE(keyed.ok()) << keyed.error().localizedDescription;
        const std::string path = (folder / "expected.png").string();
        ASSERT_TRUE(writePNG(path, *keyed, source->bitDepth, nullptr));
        expected.push_back(fileBytes(path));
      }
      effect = saliencyEffect(*service);
      ASSERT_TRUE(effect);
      std::vector<std::size_t> progress;
      auto failed = SequenceRenderer(*effect, {options, 2, 3}).render(frames, [&](std::size_t n) {
        progress.push_back(n);
      });
      ASSERT_FALSE(failed) << *failed;
      for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(fileBytes(frames[i].second), expected[i]) << "frame " << i;
      ASSERT_FALSE(progress.empty());
      EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
      EXPECT_EQ(progress.back(), frames.size());
      fs::remove_all(folder);
    }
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
       ": Is a directory"},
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

// Waits up to `seconds` for `pid`; its exit status, or -1 (killed or still running).
int waitForExit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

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
    if (!frame && cannotRenderTiles(frame.error()))
      GTEST_SKIP() << frame.error().localizedDescription;
    ASSERT_TRUE(frame.ok()) << frame.error().localizedDescription;
  }
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("render-kill-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder / "in");
  const Image frame = codedFrame(320, 240);
  for (int i = 0; i < 400; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.png", i);
    ASSERT_TRUE(writePNG((folder / "in" / name).string(), frame, 8, nullptr));
  }
  std::string program = MATTORA_HOST_PROGRAM;
  std::vector<std::string> args{
      program,   "render", (folder / "in").string(), (folder / "out").string(), "--tile", "100x100",
      "--param", "1001=2"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t host = -1;
  ASSERT_EQ(posix_spawn(&host, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Once frames come out, the service is the host's only child.
  pid_t service = 0;
  for (int i = 0; i < 3000 && !service; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    if (fs::is_directory(folder / "out") && !fs::is_empty(folder / "out", ec)) {
      std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) +
                             "/children");
      children >> service;
    }
  }
  ASSERT_GT(service, 0) << "no frame came out";
  ::kill(service, SIGKILL);
  EXPECT_EQ(waitForExit(host, 60), 1);
  EXPECT_LT(std::distance(fs::directory_iterator(folder / "out"), fs::directory_iterator()), 400);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace host
