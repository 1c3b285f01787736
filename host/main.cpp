// mattora-host: starts the effect service from its bundle beside this program and drives it
// as a video editor would, printing what the effect reports.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Numbers.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/FrameRenderer.h"
#include "host/HostErrors.h"
#include "host/ImageFile.h"
#include "host/Interruption.h"
#include "host/SequenceRenderer.h"
#include "host/ServiceLog.h"
#include "metal/Device.h"
#include "xpc/Object.h"

namespace {

constexpr const char* kUsage =
    R"(Usage: mattora-host [--bundle PATH] COMMAND [OPTIONS]

Starts the Mattora effect service (Mattora-XPC-Service.xpc beside this program, or PATH),
creates one instance of the effect and prints what it reports.

Commands:
  params                      the parameter list in registration order: ID, kind, displayed
                              name, default, parameter and slider ranges, delta, flags, menu
                              entries and button actions
  state [--param ID=VALUE]... [--time T]
                              the 288-byte plug-in state as hex, 16 bytes a line after the
                              decimal offset of the line's first byte. VALUE is true/false for
                              a toggle, an entry index or entry text for a popup, a number for
                              a slider; T is seconds ("1.5") or value/timescale ("90/60").
                              Parameters not given keep their defaults; T defaults to 0.
  properties                  the effect's properties
  view ID [--png FILE]        the custom parameter's view as the effect makes it: class, frame
                              (x y width height) and texts of the view and of each subview,
                              indented by depth; with --png, also its picture, drawn offscreen
  press ID [--wait SECONDS]   works the push button ID (its registered action). With --wait,
                              the service keeps running that long, so that work the action
                              started (an update check and its alert) can finish

  render IN OUT [--param ID=VALUE]... [--format F] [--tile WxH] [--threads N]
         [--log FILE] [--show-log]
                              keys IN into OUT through the service, tile by tile. IN and OUT
                              are PNG files (8 or 16 bit), or folders: every .png in IN, in
                              name order, is one frame of a sequence (1/24 s apart, so the
                              effect's state carries from frame to frame) and goes to OUT under
                              its own name. F is the surface format: bgra8, rgba16f (default)
                              or rgba32f. Tiles are WxH pixels (the whole frame by default),
                              drawn from N threads at once (default 1). The output keeps
                              alpha, written as straight alpha in IN's bit depth. The
                              service's per-tile diagnostics and log messages go to FILE
                              (default mattora-render.log beside OUT), appended;
                              --show-log prints them instead

Options:
  --bundle PATH               the service bundle to start
  --help                      this text

Displayed names follow the user's language (LANG, LC_ALL, LC_MESSAGES).
Exit status: 0 success, 1 the service or the effect failed, 2 bad usage, 128 + the signal's
number after SIGINT, SIGTERM or SIGHUP (130, 143, 129), which stop the work and the service.
)";

int usageError(const std::string& message) {
  std::cerr << "mattora-host: " << message << "\n\n" << kUsage;
  return 2;
}

int failure(const foundation::Error& error, const std::string& context = {}) {
  std::cerr << "mattora-host: " << context << error.localizedDescription << " (" << error.domain
            << " " << error.code << ")\n";
  return 1;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A property-list value the way the platform prints one: YES/NO, numbers, quoted text.
std::string format(const foundation::Value& value) {
  if (auto* b = value.get<bool>()) return *b ? "YES" : "NO";
  if (auto* i = value.get<std::int64_t>()) return std::to_string(*i);
  if (auto* d = value.get<double>()) return foundation::shortestDescription(*d);
  if (auto* s = value.get<std::string>()) return quoted(*s);
  if (auto* data = value.get<foundation::Data>()) {
    std::string out = "<";
    char byte[3];
    for (auto c : *data) std::snprintf(byte, sizeof byte, "%02x", c), out += byte;
    return out + ">";
  }
  if (auto* array = value.get<foundation::Array>()) {
    std::string out = "(";
    for (std::size_t i = 0; i < array->size(); ++i) out += (i ? ", " : "") + format((*array)[i]);
    return out + ")";
  }
  if (auto* dictionary = value.get<foundation::Dictionary>()) {
    std::string out = "{";
    for (const auto& [key, item] : *dictionary) out += quoted(key) + " = " + format(item) + "; ";
    return out + "}";
  }
  return "null";
}

std::string formatRangeValue(const fxplug::FxParameterCall& call, double value) {
  if (call.kind == fxplug::FxParameterKind::IntSlider) return std::to_string(std::llround(value));
  return foundation::shortestDescription(value);
}

void printParameter(const fxplug::FxParameterCall& call) {
  using Kind = fxplug::FxParameterKind;
  std::ostringstream line;
  if (call.kind == Kind::EndSubGroup) {
    std::cout << "-  " << fxplug::parameterKindName(call.kind) << "\n";
    return;
  }
  line << call.parameterID << "  " << fxplug::parameterKindName(call.kind) << "  "
       << quoted(call.name);
  if (call.kind != Kind::StartSubGroup && call.kind != Kind::PushButton)
    line << "  default " << format(call.defaultValue);
  if (call.kind == Kind::FloatSlider || call.kind == Kind::IntSlider) {
    line << "  range " << formatRangeValue(call, call.parameterMin) << " to "
         << formatRangeValue(call, call.parameterMax) << "  slider "
         << formatRangeValue(call, call.sliderMin) << " to "
         << formatRangeValue(call, call.sliderMax) << "  delta "
         << formatRangeValue(call, call.delta);
  }
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", call.flags);
  line << "  flags " << flags;
  if (call.kind == Kind::PopupMenu) {
    line << "  entries";
    for (std::size_t i = 0; i < call.menuEntries.size(); ++i)
      line << (i ? ", " : " ") << i << " " << quoted(call.menuEntries[i]);
  }
  if (call.kind == Kind::PushButton) line << "  action " << call.selector;
  std::cout << line.str() << "\n";
}

// "1.5" (seconds) or "90/60" (value/timescale).
std::optional<fxplug::CMTime> parseTime(const std::string& text) {
  char* end = nullptr;
  if (auto slash = text.find('/'); slash != std::string::npos) {
    std::string value = text.substr(0, slash), scale = text.substr(slash + 1);
    long long v = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end) return std::nullopt;
    long long s = std::strtoll(scale.c_str(), &end, 10);
    if (scale.empty() || *end || s <= 0 || s > INT32_MAX) return std::nullopt;
    return fxplug::CMTimeMake(v, static_cast<std::int32_t>(s));
  }
  double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end || !std::isfinite(seconds) || std::fabs(seconds) > 1e9)
    return std::nullopt;
  constexpr std::int32_t kTimescale = 90000;
  return fxplug::CMTimeMake(std::llround(seconds * kTimescale), kTimescale);
}

// A parameter ID given on the command line.
std::optional<std::uint32_t> parseParameterID(const std::string& text) {
  char* end = nullptr;
  unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end || parsed > UINT32_MAX || text[0] == '-') return std::nullopt;
  return static_cast<std::uint32_t>(parsed);
}

// One line per view, its subviews below it, two blanks deeper.
void printView(const foundation::Dictionary& view, int depth) {
  auto text = [&](const char* key) -> const std::string* {
    auto it = view.find(key);
    return it == view.end() ? nullptr : it->second.get<std::string>();
  };
  std::ostringstream line;
  line << std::string(2 * depth, ' ') << (text("class") ? *text("class") : "?") << "  frame";
  if (auto it = view.find("frame"); it != view.end())
    if (auto* numbers = it->second.get<foundation::Array>())
      for (const auto& number : *numbers) line << " " << format(number);
  if (auto* value = text("stringValue")) line << "  " << quoted(*value);
  if (auto* title = text("title")) line << "  title " << quoted(*title);
  std::cout << line.str() << "\n";
  if (auto it = view.find("subviews"); it != view.end())
    if (auto* subviews = it->second.get<foundation::Array>())
      for (const auto& subview : *subviews)
        if (auto* d = subview.get<foundation::Dictionary>()) printView(*d, depth + 1);
}

int runView(host::EffectInstance& effect, std::uint32_t id, const std::string& pngPath) {
  auto view = effect.createView(id, !pngPath.empty());
  if (!view) return failure(view.error());
  if (!*view) {
    std::cout << "no view for parameter " << id << "\n";
    return 0;
  }
  printView((*view)->description, 0);
  if (pngPath.empty()) return 0;
  std::ofstream out(pngPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>((*view)->png.data()),
            static_cast<std::streamsize>((*view)->png.size()));
  if (!out.flush()) {
    std::cerr << "mattora-host: cannot write " << pngPath << "\n";
    return 1;
  }
  return 0;
}

int runPress(host::EffectInstance& effect, std::uint32_t id, double waitSeconds,
             std::stop_token stop) {
  std::string selector;
  for (const auto& call : effect.parameters())
    if (call.parameterID == id && call.kind == fxplug::FxParameterKind::PushButton)
      selector = call.selector;
  if (selector.empty())
    return usageError("parameter " + std::to_string(id) + " is no push button.");
  auto performed = effect.performAction(selector);
  if (!performed) return failure(performed.error());
  if (!*performed) {
    std::cerr << "mattora-host: the effect has no action " << selector << "\n";
    return 1;
  }
  std::cout << "performed " << selector << "\n" << std::flush;
  if (waitSeconds > 0) {
    std::mutex lock;
    std::condition_variable_any stopped;
    std::unique_lock guard(lock);
    stopped.wait_for(guard, stop, std::chrono::duration<double>(waitSeconds), [] { return false; });
  }
  return 0;
}

struct RenderOptions {
  std::string input, output, logPath;
  bool showLog = false;
  host::FrameRenderer::Options frame{iosurface::kPixelFormat64RGBAHalf, 0, 0, 1,
                                     metal::kDefaultRegistryID};
};

// "WxH" with both sides from 1 to 16384.
bool parseTileSize(const std::string& text, int& width, int& height) {
  auto x = text.find('x');
  if (x == std::string::npos) return false;
  char* end = nullptr;
  std::string w = text.substr(0, x), h = text.substr(x + 1);
  long pw = std::strtol(w.c_str(), &end, 10);
  if (w.empty() || *end || pw < 1 || pw > 16384) return false;
  long ph = std::strtol(h.c_str(), &end, 10);
  if (h.empty() || *end || ph < 1 || ph > 16384) return false;
  width = static_cast<int>(pw), height = static_cast<int>(ph);
  return true;
}

// Why a render cannot start: the message and the exit status (1 unreadable input or an output
// that cannot be made, 2 bad usage).
struct Refusal {
  int status = 1;
  std::string message;
};

// The file `path` names, symbolic links followed; none when it cannot be reached.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// The frames of IN and where each goes: one file, or every .png of a folder in name order.
// Refuses, before anything is written, an input it cannot list or read the type of, and any
// output that is an input (OUT is IN, or a link to it), which writing would destroy, and any
// output that exists but is not a plain file.
std::optional<std::vector<std::pair<std::string, std::string>>> framesFor(
    const RenderOptions& options, Refusal* refusal) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<std::string, std::string>> frames;
  const bool sequence = fs::is_directory(options.input, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *refusal = {1, "cannot read " + options.input + ": " + ec.message()};
    return std::nullopt;
  }
  if (!sequence) {
    frames.emplace_back(options.input, options.output);
  } else {
    std::vector<fs::path> inputs;
    fs::directory_iterator entries(options.input, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
      const fs::path& path = entries->path();
      if (path.extension() != ".png") continue;
      std::error_code typeError;
      if (entries->is_regular_file(typeError)) inputs.push_back(path);
      if (typeError) {
        *refusal = {1, "cannot read " + path.string() + ": " + typeError.message()};
        return std::nullopt;
      }
    }
    if (ec) {
      *refusal = {1, "cannot list " + options.input + ": " + ec.message()};
      return std::nullopt;
    }
    if (inputs.empty()) {
      *refusal = {1, "no .png frames in " + options.input};
      return std::nullopt;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs)
      frames.emplace_back(input.string(), (fs::path(options.output) / input.filename()).string());
  }

  std::set<std::pair<dev_t, ino_t>> inputFiles;
  for (const auto& frame : frames)
    if (auto identity = fileIdentity(frame.first)) inputFiles.insert(*identity);
  const auto folder = sequence ? fileIdentity(options.input) : std::nullopt;
  if (folder && fileIdentity(options.output) == folder) {
    *refusal = {2, "OUT " + options.output + " is the folder IN; the frames would be overwritten."};
    return std::nullopt;
  }
  for (const auto& [input, output] : frames) {
    if (auto identity = fileIdentity(output); identity && inputFiles.count(*identity)) {
      *refusal = {2, "OUT " + output + " is an input frame; it would be overwritten."};
      return std::nullopt;
    }
  }
  if (!options.logPath.empty())
    if (auto identity = fileIdentity(options.logPath); identity && inputFiles.count(*identity)) {
      *refusal = {2, "the log " + options.logPath + " is an input frame; it would be damaged."};
      return std::nullopt;
    }

  if (sequence) {
    fs::create_directories(options.output, ec);
    if (!fs::is_directory(options.output, ec)) {
      *refusal = {1, "cannot make the folder " + options.output +
                         (ec ? ": " + ec.message() : std::string(": a file of that name exists"))};
      return std::nullopt;
    }
  }
  for (const auto& [input, output] : frames) {
    // A finished frame replaces OUT by renaming over it: that must never take the place of a
    // device, a folder or anything else that is not a plain file.
    struct stat info {};
    std::string why;
    if (::stat(output.c_str(), &info) != 0) {
      if (errno != ENOENT) why = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
      why = "not a regular file";
    }
    if (!why.empty()) {
      *refusal = {1, "cannot write " + output + ": " + why};
      return std::nullopt;
    }
  }
  return frames;
}

int runRender(host::EffectInstance& effect, const RenderOptions& options,
              const std::vector<std::pair<std::string, std::string>>& frames,
              std::stop_token stop) {
  host::SequenceRenderer renderer(effect, {options.frame});
  const auto start = std::chrono::steady_clock::now();
  bool progressShown = false;
  auto progress = [&](std::size_t written) {
    if (frames.size() < 2) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int filled = static_cast<int>(30 * written / frames.size());
    std::fprintf(stderr, "\r[%s%s] %zu/%zu frames  %.1f frames/s", std::string(filled, '#').c_str(),
                 std::string(30 - filled, '.').c_str(), written, frames.size(),
                 seconds > 0 ? static_cast<double>(written) / seconds : 0.0);
    progressShown = true;
  };
  if (auto failed = renderer.render(frames, progress, stop)) {
    // A failure ends the progress line first.
    std::cerr << (progressShown ? "\n" : "") << "mattora-host: " << *failed << "\n";
    return 1;
  }
  if (progressShown) std::fprintf(stderr, "\n");
  std::cout << "wrote " << (frames.size() > 1 ? options.output : frames.front().second) << "\n";
  return 0;
}

// Tells the user when the service logged errors during a render: a missing or broken model or
// shader library leaves frames unkeyed without failing them.
void reportServiceLog(const host::ServiceLog::Summary& summary, const RenderOptions& options) {
  if (summary.errors == 0) return;
  std::cerr << "mattora-host: the service logged " << summary.errors
            << (summary.errors == 1 ? " error" : " errors") << " during the render ("
            << (options.showLog ? std::string("shown above") : "see " + options.logPath)
            << "); the first: " << summary.first << "\n";
}

struct StateOptions {
  std::vector<std::pair<std::uint32_t, std::string>> params;
  fxplug::CMTime time = fxplug::CMTimeMake(0, 90000);
};

// The program's work; main() turns whatever escapes it into a message and status 1.
int run(int argc, char** argv, host::Interruption& interruption) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bundlePath = host::EffectService::defaultBundlePath();
  std::string command;
  StateOptions state;
  std::uint32_t parameterID = 0;
  std::string pngPath;
  double waitSeconds = 0;
  RenderOptions render;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--bundle") {
      auto path = next();
      if (!path) return usageError("--bundle needs a path.");
      bundlePath = *path;
    } else if (arg == "--format" && command == "render") {
      auto name = next();
      auto format = name ? host::surfaceFormatNamed(*name) : std::nullopt;
      if (!format) return usageError("--format needs bgra8, rgba16f or rgba32f.");
      render.frame.pixelFormat = *format;
    } else if (arg == "--tile" && command == "render") {
      auto text = next();
      if (!text || !parseTileSize(*text, render.frame.tileWidth, render.frame.tileHeight))
        return usageError("--tile needs WxH, each from 1 to 16384.");
    } else if (arg == "--threads" && command == "render") {
      auto text = next();
      char* end = nullptr;
      long threads = text ? std::strtol(text->c_str(), &end, 10) : 0;
      if (!text || text->empty() || *end || threads < 1 || threads > 64)
        return usageError("--threads needs a number from 1 to 64.");
      render.frame.threads = static_cast<int>(threads);
    } else if (arg == "--log" && command == "render") {
      auto path = next();
      if (!path || path->empty()) return usageError("--log needs a file.");
      render.logPath = *path;
    } else if (arg == "--show-log" && command == "render") {
      render.showLog = true;
    } else if (command == "render" && render.input.empty() && arg[0] != '-') {
      render.input = arg;
    } else if (command == "render" && render.output.empty() && arg[0] != '-') {
      render.output = arg;
    } else if (arg == "--param" && (command == "state" || command == "render")) {
      auto assignment = next();
      auto equals = assignment ? assignment->find('=') : std::string::npos;
      if (equals == std::string::npos) return usageError("--param needs ID=VALUE.");
      char* end = nullptr;
      std::string id = assignment->substr(0, equals);
      unsigned long parsed = std::strtoul(id.c_str(), &end, 10);
      if (id.empty() || *end || parsed > UINT32_MAX || id[0] == '-')
        return usageError("\"" + id + "\" is not a parameter ID.");
      state.params.emplace_back(static_cast<std::uint32_t>(parsed), assignment->substr(equals + 1));
    } else if (arg == "--time" && command == "state") {
      auto text = next();
      auto time = text ? parseTime(*text) : std::nullopt;
      if (!time) return usageError("--time needs seconds (1.5) or value/timescale (90/60).");
      state.time = *time;
    } else if (arg == "--png" && command == "view") {
      auto path = next();
      if (!path || path->empty()) return usageError("--png needs a file.");
      pngPath = *path;
    } else if (arg == "--wait" && command == "press") {
      auto text = next();
      char* end = nullptr;
      waitSeconds = text ? std::strtod(text->c_str(), &end) : -1;
      if (!text || text->empty() || *end || !(waitSeconds >= 0 && waitSeconds <= 3600))
        return usageError("--wait needs seconds from 0 to 3600.");
    } else if (command.empty() && (arg == "view" || arg == "press")) {
      command = arg;
      auto text = next();
      auto id = text ? parseParameterID(*text) : std::nullopt;
      if (!id) return usageError(arg + " needs a parameter ID.");
      parameterID = *id;
    } else if (command.empty() &&
               (arg == "params" || arg == "state" || arg == "properties" || arg == "render")) {
      command = arg;
    } else {
      return usageError("unexpected argument \"" + arg + "\".");
    }
  }
  if (command.empty()) return usageError("no command given.");

  host::EffectService::Options serviceOptions;
  std::vector<std::pair<std::string, std::string>> frames;
  xpc::UniqueFd log;
  // Declared before the service, so that it is finished only once the service has ended.
  std::unique_ptr<host::ServiceLog> serviceLog;
  if (command == "render") {
    if (render.input.empty() || render.output.empty())
      return usageError("render needs IN and OUT.");
    if (!render.showLog && render.logPath.empty()) {
      std::error_code ec;
      auto output = std::filesystem::absolute(render.output, ec);
      if (!output.has_filename()) output = output.parent_path();  // "frames/"
      render.logPath = (output.parent_path() / "mattora-render.log").string();
    }
    Refusal refusal;
    auto listed = framesFor(render, &refusal);
    if (!listed) {
      if (refusal.status == 2) return usageError(refusal.message);
      std::cerr << "mattora-host: " << refusal.message << "\n";
      return refusal.status;
    }
    frames = std::move(*listed);
    if (!render.showLog) {
      log.reset(::open(render.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (!log.valid()) {
        std::cerr << "mattora-host: cannot open the log " << render.logPath << ": "
                  << std::strerror(errno) << "\n";
        return 1;
      }
      serviceOptions.standardOutput = log.get();
    }
    auto forwarding = host::ServiceLog::start(log.valid() ? log.get() : STDERR_FILENO);
    if (!forwarding) return failure(forwarding.error());
    serviceLog = std::move(*forwarding);
    serviceOptions.standardError = serviceLog->writeEnd();
  }

  auto service = host::EffectService::launch(bundlePath, serviceOptions);
  if (serviceLog) serviceLog->closeWriteEnd();
  if (!service) return failure(service.error());
  interruption.stopsService(*service);
  auto instance = (*service)->createInstance();
  if (!instance) return failure(instance.error());
  auto& effect = **instance;

  if (command == "properties") {
    auto properties = effect.properties();
    if (!properties) return failure(properties.error());
    for (const auto& [key, value] : *properties) std::cout << key << " = " << format(value) << "\n";
    return 0;
  }

  if (auto registered = effect.addParameters(); !registered) return failure(registered.error());
  if (command == "params") {
    for (const auto& call : effect.parameters()) printParameter(call);
    return 0;
  }
  if (command == "view") return runView(effect, parameterID, pngPath);
  if (command == "press") return runPress(effect, parameterID, waitSeconds, interruption.token());

  for (const auto& [id, text] : state.params) {
    auto set = effect.setParameterValueFromText(id, text);
    if (!set && (host::isHostError(set.error(), host::HostError::UnknownParameter) ||
                 host::isHostError(set.error(), host::HostError::InvalidValue)))
      return usageError(set.error().localizedDescription);
    if (!set) return failure(set.error());
  }
  if (command == "render") {
    if (!render.showLog) std::cout << "service diagnostics: " << render.logPath << "\n";
    const int status = runRender(effect, render, frames, interruption.token());
    // The service's log is complete once it has ended.
    instance->reset();
    service->reset();
    reportServiceLog(serviceLog->finish(), render);
    return status;
  }
  auto bytes = effect.pluginState(state.time);
  if (!bytes) return failure(bytes.error());
  for (std::size_t offset = 0; offset < bytes->size(); offset += 16) {
    std::printf("%03zu ", offset);
    for (std::size_t i = offset; i < std::min(offset + 16, bytes->size()); ++i)
      std::printf(" %02x", (*bytes)[i]);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread has the interrupting signals blocked.
  auto interruption = host::Interruption::install();
  if (!interruption) return failure(interruption.error());
  try {
    return (*interruption)->exitStatus(run(argc, argv, **interruption));
  } catch (const std::bad_alloc&) {
    std::cerr << "mattora-host: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "mattora-host: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "mattora-host: an unexpected failure ended the host\n";
  }
  return (*interruption)->exitStatus(1);
}
