// mattora-host: starts the effect service from its bundle beside this program and drives it
// as a video editor would, printing what the effect reports.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Numbers.h"
#include "host/EffectInstance.h"
#include "host/EffectService.h"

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

Options:
  --bundle PATH               the service bundle to start
  --help                      this text

Displayed names follow the user's language (LANG, LC_ALL, LC_MESSAGES).
Exit status: 0 success, 1 the service or the effect failed, 2 bad usage.
)";

int usageError(const std::string& message) {
  std::cerr << "mattora-host: " << message << "\n\n" << kUsage;
  return 2;
}

int failure(const foundation::Error& error) {
  std::cerr << "mattora-host: " << error.localizedDescription << " (" << error.domain << " "
            << error.code << ")\n";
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

struct StateOptions {
  std::vector<std::pair<std::uint32_t, std::string>> params;
  fxplug::CMTime time = fxplug::CMTimeMake(0, 90000);
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bundlePath = host::EffectService::defaultBundlePath();
  std::string command;
  StateOptions state;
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
    } else if (arg == "--param" && command == "state") {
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
    } else if (command.empty() && (arg == "params" || arg == "state" || arg == "properties")) {
      command = arg;
    } else {
      return usageError("unexpected argument \"" + arg + "\".");
    }
  }
  if (command.empty()) return usageError("no command given.");

  auto service = host::EffectService::launch(bundlePath);
  if (!service) return failure(service.error());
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

  for (const auto& [id, text] : state.params)
    if (auto set = effect.setParameterValueFromText(id, text); !set) return failure(set.error());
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
