// The host's view of the effect at 1920x1080: whole frames keyed through the real service
// process, a PNG sequence keyed as mattora-host keys it (files read and written), the service's
// resident memory over that sequence and after a long session of many frame sizes and formats,
// and the host -> service -> host round trip of a tile drawn unchanged, beside a plain copy of
// the same frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/FrameRenderer.h"
#include "host/ImageFile.h"
#include "host/SequenceRenderer.h"
#include "metal/Device.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A service with one instance whose parameters are added; the service's per-tile lines go
// nowhere. No instance when the service could not be started.
struct Effect {
  std::shared_ptr<host::EffectService> service;
  std::unique_ptr<host::EffectInstance> instance;

  static Effect launch() {
    Effect e;
    host::EffectService::Options options;
    options.standardOutput = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.standardError = options.standardOutput;
    auto service = host::EffectService::launch(MATTORA_SERVICE_BUNDLE, options);
    ::close(options.standardOutput);
    if (!service) return e;
    e.service = *service;
    auto instance = e.service->createInstance();
    if (instance && (*instance)->addParameters()) e.instance = std::move(*instance);
    return e;
  }

  // One service and instance for the whole run.
  static Effect& shared() {
    static Effect effect = launch();
    return effect;
  }
};

// A frame with a bright figure left of centre on a darker, textured background; the figure
// scales with the frame.
host::Image testFrame(int width = kWidth, int height = kHeight) {
  host::Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  const float scale = static_cast<float>(width) / kWidth;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float* p = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const float dx = (x - 800 * scale) / (250 * scale), dy = (y - 560 * scale) / (420 * scale);
      const bool figure = dx * dx + dy * dy < 1.0f;
      p[0] = figure ? 0.9f : 0.2f + 0.1f * ((x / 40 + y / 40) % 2);
      p[1] = figure ? 0.5f : 0.3f;
      p[2] = figure ? 0.3f : 0.35f;
      p[3] = 1.0f;
    }
  return image;
}

// False when the service refused a value.
bool setParameters(host::EffectInstance& effect, std::int32_t type, bool heavy) {
  const std::pair<std::uint32_t, foundation::Value> values[] = {
      {1001, foundation::Value(type)},
      {2006, foundation::Value(heavy ? 5.0 : 0.0)},
      {2004, foundation::Value(heavy ? 0.3 : 0.0)},
      {2005, foundation::Value(heavy ? 0.3 : 0.0)},
      {2003, foundation::Value(heavy ? 20 : 0)},
      {2002, foundation::Value(heavy ? 50 : 0)},
      {2001, foundation::Value(heavy ? 20.0 : 0.0)},
  };
  for (const auto& [id, value] : values)
    if (!effect.setParameterValue(id, value)) return false;
  return true;
}

// Frames per second of whole 1080p frames keyed with one recognition type (args: type, heavy).
void BM_KeyFrame(benchmark::State& state) {
  auto& effect = Effect::shared();
  if (!effect.instance) return state.SkipWithError("the service could not be started");
  if (!setParameters(*effect.instance, static_cast<std::int32_t>(state.range(0)),
                     state.range(1) != 0))
    return state.SkipWithError("a parameter value was refused");
  host::FrameRenderer renderer(*effect.instance,
                               {iosurface::kPixelFormat32BGRA, 0, 0, 1, metal::kDefaultRegistryID});
  const host::Image source = testFrame();
  std::int64_t frame = 0;
  if (!renderer.render(source, fxplug::CMTimeMake(frame++, 24)))  // warm-up: model, pools
    return state.SkipWithError("the frame could not be keyed");
  for (auto _ : state) {
    auto keyed = renderer.render(source, fxplug::CMTimeMake(frame++, 24));
    if (!keyed) return state.SkipWithError(keyed.error().localizedDescription.c_str());
    benchmark::DoNotOptimize(keyed->rgba.data());
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeyFrame)
    ->ArgNames({"type", "heavy"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// CPU seconds (user + system) and minor page faults of a process so far, from /proc; zeros
// when it cannot be read. On a loaded machine the service's CPU time per tile is steadier
// than the wall time.
struct ProcessUsage {
  double cpuSeconds = 0;
  double minorFaults = 0;

  static ProcessUsage of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // Fields after the command name, which ends at the last ')': state is field 3.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    ProcessUsage usage;
    double utime = 0, stime = 0;
    for (int n = 3; fields >> field && n <= 15; ++n) {
      if (n == 10) usage.minorFaults = std::stod(field);
      if (n == 14) utime = std::stod(field);
      if (n == 15) stime = std::stod(field);
    }
    usage.cpuSeconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return usage;
  }
};

// A 1080p 8-bit PNG sequence of the test frame, its figure moving a little from frame to
// frame, written once into a temporary folder; the keyed frames go to a folder beside it.
const host::SequenceRenderer::Frames& pngSequence() {
  static const host::SequenceRenderer::Frames frames = [] {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / "mattora-render-bench";
    fs::create_directories(folder / "in");
    fs::create_directories(folder / "out");
    host::SequenceRenderer::Frames list;
    host::Image frame = testFrame();
    for (int i = 0; i < 48; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03d.png", i);
      const std::string path = (folder / "in" / name).string();
      if (!fs::exists(path) && !host::writePNG(path, frame, 8, nullptr)) return list;
      list.emplace_back(path, (folder / "out" / name).string());
      std::rotate(frame.rgba.begin(), frame.rgba.begin() + 4 * 8, frame.rgba.end());
    }
    return list;
  }();
  return frames;
}

// A "VmRSS:"-style line of /proc/PID/status in MiB; 0 where it cannot be read.
double statusMiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024;
  return 0;
}

// Frames per second of the PNG sequence keyed through SequenceRenderer, the path of
// `mattora-host render IN/ OUT/` (args: type, format 0 bgra8 / 1 rgba16f), beside BM_KeyFrame's
// service rate of the same type. The service's resident memory after the first 8 frames and
// after the whole sequence, and its peak over the sequence, show whether it stays flat.
void BM_PNGSequence(benchmark::State& state) {
  auto& effect = Effect::shared();
  if (!effect.instance) return state.SkipWithError("the service could not be started");
  if (!setParameters(*effect.instance, static_cast<std::int32_t>(state.range(0)), false))
    return state.SkipWithError("a parameter value was refused");
  const auto& frames = pngSequence();
  if (frames.size() != 48) return state.SkipWithError("the sequence could not be written");
  const auto format =
      state.range(1) ? iosurface::kPixelFormat64RGBAHalf : iosurface::kPixelFormat32BGRA;
  host::SequenceRenderer renderer(*effect.instance, {{format, 0, 0, 1, metal::kDefaultRegistryID}});
  const pid_t service = effect.service->processIdentifier();
  // The peak is the service's lifetime's; start this case's afresh.
  std::ofstream("/proc/" + std::to_string(service) + "/clear_refs") << "5";
  if (auto failed = renderer.render({frames.front()}))  // warm-up: model, pools
    return state.SkipWithError(failed->c_str());
  double afterFirst = 0, atEnd = 0;
  for (auto _ : state) {
    auto failed = renderer.render(frames, [&](std::size_t written) {
      if (written == 8 && afterFirst == 0) afterFirst = statusMiB(service, "VmRSS:");
    });
    if (failed) return state.SkipWithError(failed->c_str());
  }
  atEnd = statusMiB(service, "VmRSS:");
  state.counters["fps"] = benchmark::Counter(
      static_cast<double>(state.iterations() * frames.size()), benchmark::Counter::kIsRate);
  state.counters["service_rss_after_8_MiB"] = afterFirst;
  state.counters["service_rss_end_MiB"] = atEnd;
  state.counters["service_peak_MiB"] = statusMiB(service, "VmHWM:");
}
BENCHMARK(BM_PNGSequence)
    ->ArgNames({"type", "half"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// Keys `frames` frames of `source` with `effect`'s instance in one recognition type and surface
// format, with a renderer of its own, as an editor keys a clip; false when a frame failed.
bool keyFrames(Effect& effect, const host::Image& source, std::int32_t type,
               iosurface::OSType format, int frames) {
  if (!setParameters(*effect.instance, type, false)) return false;
  host::FrameRenderer renderer(*effect.instance, {format, 0, 0, 1, metal::kDefaultRegistryID});
  for (int frame = 0; frame < frames; ++frame)
    if (!renderer.render(source, fxplug::CMTimeMake(frame, 24))) return false;
  return true;
}

// A service kept running as an editor keeps it: one service keys 1080p and 3840x2160 frames in
// each surface format with each recognition type, then is left idle for two seconds. Counters:
// its resident memory then (idle_MiB), and the peak resident memory of a fresh service that
// keyed only 1080p type-0 frames in the default format (fresh_MiB).
void BM_LongLivedService(benchmark::State& state) {
  constexpr int kFramesPerCase = 3;
  const host::Image frames[] = {testFrame(), testFrame(3840, 2160)};
  const iosurface::OSType formats[] = {iosurface::kPixelFormat32BGRA,
                                       iosurface::kPixelFormat64RGBAHalf,
                                       iosurface::kPixelFormat128RGBAFloat};
  double idle = 0, fresh = 0;
  for (auto _ : state) {
    {
      Effect effect = Effect::launch();
      if (!effect.instance) return state.SkipWithError("the service could not be started");
      if (!keyFrames(effect, frames[0], 0, host::FrameRenderer::Options{}.pixelFormat,
                     kFramesPerCase))
        return state.SkipWithError("a frame could not be keyed");
      fresh = statusMiB(effect.service->processIdentifier(), "VmHWM:");
    }
    Effect effect = Effect::launch();
    if (!effect.instance) return state.SkipWithError("the service could not be started");
    for (const auto& frame : frames)
      for (auto format : formats)
        for (std::int32_t type = 0; type < 3; ++type)
          if (!keyFrames(effect, frame, type, format, kFramesPerCase))
            return state.SkipWithError("a frame could not be keyed");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle = statusMiB(effect.service->processIdentifier(), "VmRSS:");
  }
  state.counters["idle_MiB"] = idle;
  state.counters["fresh_MiB"] = fresh;
}
BENCHMARK(BM_LongLivedService)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// One 1080p BGRA tile with no plug-in state: the service draws the source unchanged.
// Counters per tile: the service's CPU milliseconds and its minor page faults.
void BM_TileRoundTripNoState(benchmark::State& state) {
  auto& effect = Effect::shared();
  if (!effect.instance) return state.SkipWithError("the service could not be started");
  const pid_t service = effect.service->processIdentifier();
  const fxplug::FxRect bounds{0, 0, kWidth, kHeight};
  auto source = iosurface::IOSurface::create(kWidth, kHeight, iosurface::kPixelFormat32BGRA);
  auto destination = iosurface::IOSurface::create(kWidth, kHeight, iosurface::kPixelFormat32BGRA);
  std::memset(source->baseAddress(), 0x7f, source->bytesPerRow() * kHeight);
  fxplug::FxImageTile sourceTile{bounds, bounds, metal::kDefaultRegistryID, source};
  fxplug::FxImageTile destinationTile{bounds, bounds, metal::kDefaultRegistryID, destination};
  const ProcessUsage before = ProcessUsage::of(service);
  for (auto _ : state) {
    auto drawn =
        effect.instance->renderDestinationImage(destinationTile, {sourceTile}, std::nullopt, {});
    if (!drawn) return state.SkipWithError(drawn.error().localizedDescription.c_str());
  }
  const ProcessUsage after = ProcessUsage::of(service);
  const auto tiles = static_cast<double>(state.iterations());
  state.counters["service_cpu_ms"] = (after.cpuSeconds - before.cpuSeconds) * 1000.0 / tiles;
  state.counters["service_faults"] = (after.minorFaults - before.minorFaults) / tiles;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kWidth) * kHeight * 4);
}
BENCHMARK(BM_TileRoundTripNoState)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: one copy of the same 1080p BGRA frame.
void BM_FrameMemcpy(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(kWidth) * kHeight * 4;
  std::vector<std::uint8_t> from(bytes, 0x7f), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
