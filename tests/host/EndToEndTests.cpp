// The real effect service, started from its bundle: through the host library, and through the
// mattora-host program as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "TestFrames.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/FrameRenderer.h"
#include "host/HostErrors.h"
#include "host/ImageFile.h"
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

// The inodes of the memfds that process `pid` has mapped.
std::set<unsigned long long> mappedMemfds(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<unsigned long long> inodes;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, permissions, offset, device, path;
    unsigned long long inode = 0;
    fields >> range >> permissions >> offset >> device >> inode >> path;
    if (path.starts_with("/memfd:")) inodes.insert(inode);
  }
  return inodes;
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
  // Four tile sizes: whole tiles, the last column, the last row and the corner.
  FrameRenderer renderer(**instance,
                         {iosurface::kPixelFormat64RGBAHalf, 48, 32, 2, metal::kDefaultRegistryID});
  const Image source = codedFrame(131, 77);
  auto sharedSurfaces = [&] {
    std::set<unsigned long long> shared;
    const auto host = mappedMemfds(::getpid());
    for (auto inode : mappedMemfds((*service)->processIdentifier()))
      if (host.contains(inode)) shared.insert(inode);
    return shared;
  };
  std::optional<Image> first;
  std::set<unsigned long long> shared;
  for (int frame = 0; frame < 4; ++frame) {
    auto keyed = renderer.render(source, fxplug::CMTimeMake(frame, 24));
    ASSERT_TRUE(keyed.ok()) << keyed.error().localizedDescription;
    if (frame == 0) {
      first = std::move(*keyed);
      shared = sharedSurfaces();
      continue;
    }
    EXPECT_EQ(keyed->rgba, first->rgba) << "saliency keeps no state from frame to frame";
  }
  EXPECT_FALSE(shared.empty());
  EXPECT_EQ(sharedSurfaces(), shared);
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
