#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/Numbers.h"
#include "host/HostErrors.h"
#include "host/ReplacedFile.h"

namespace host::cli {

namespace {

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

}  // namespace

int usageError(const std::string& message) { return refused({2, message, true}); }

int refused(const Refusal& refusal) {
  std::cerr << "mattora-host: " << refusal.message << "\n";
  if (refusal.showsUsage) std::cerr << "\n" << usage();
  return refusal.status;
}

namespace {

Refusal refusalFor(const foundation::Error& error, const std::string& context = {}) {
  return {1, context + error.localizedDescription + " (" + error.domain + " " +
                 std::to_string(error.code) + ")"};
}

}  // namespace

int failure(const foundation::Error& error, const std::string& context) {
  return refused(refusalFor(error, context));
}

foundation::Result<ServiceStreams> ServiceStreams::start(int output, int error) {
  ServiceStreams streams;
  auto forwarder = ServiceLog::start(output);
  if (!forwarder) return forwarder.error();
  streams.output_ = std::move(*forwarder);
  if (error == output) return streams;
  forwarder = ServiceLog::start(error);
  if (!forwarder) return forwarder.error();
  streams.error_ = std::move(*forwarder);
  return streams;
}

void ServiceStreams::giveTo(EffectService::Options& options) const {
  options.standardOutput = output_->writeEnd();
  options.standardError = (error_ ? error_ : output_)->writeEnd();
}

void ServiceStreams::closeWriteEnds() {
  output_->closeWriteEnd();
  if (error_) error_->closeWriteEnd();
}

ServiceLog::Summary ServiceStreams::finish() {
  auto output = output_->finish();
  return error_ ? error_->finish() : output;
}

Outcome<Session> startSession(const CommandLine& line, Interruption& interruption,
                              EffectService::Options options, ServiceStreams& streams,
                              bool parameters, const std::string& work) {
  // Whatever fails once a signal has come fails because of it.
  auto refusal = [&](const foundation::Error& error) {
    return interruption.signal() ? Refusal{1, "stopped before " + work} : refusalFor(error);
  };
  if (interruption.signal()) return Refusal{1, "stopped before " + work};
  const std::string bundlePath =
      line.bundlePath.empty() ? EffectService::defaultBundlePath() : line.bundlePath;
  streams.giveTo(options);
  auto service = EffectService::launch(bundlePath, options);
  streams.closeWriteEnds();
  if (!service) return refusal(service.error());
  interruption.stopsService(*service);
  auto instance = (*service)->createInstance();
  if (!instance) return refusal(instance.error());
  Session session{std::move(*service), std::move(*instance)};
  if (!parameters) return session;

  if (auto registered = session.effect->addParameters(); !registered)
    return refusal(registered.error());
  for (const auto& [id, text] : line.params) {
    auto set = session.effect->setParameterValueFromText(id, text);
    if (!set && (isHostError(set.error(), HostError::UnknownParameter) ||
                 isHostError(set.error(), HostError::InvalidValue)))
      return Refusal{2, set.error().localizedDescription, true};
    if (!set) return refusal(set.error());
  }
  return session;
}

namespace {

// The service for a command that prints what the effect reports: the service's output goes to
// the host's standard output and error, carried by `streams`.
Outcome<Session> startReportingSession(const CommandLine& line, Interruption& interruption,
                                       std::optional<ServiceStreams>& streams, bool parameters) {
  auto started = ServiceStreams::start(STDOUT_FILENO, STDERR_FILENO);
  if (!started) return refusalFor(started.error());
  streams = std::move(*started);
  return startSession(line, interruption, {}, *streams, parameters, "the effect answered");
}

}  // namespace

int run(const CommandLine& line, const PropertiesCommand&, Interruption& interruption) {
  std::optional<ServiceStreams> streams;
  auto session = startReportingSession(line, interruption, streams, false);
  if (!session) return refused(session.error());
  auto properties = session->effect->properties();
  if (!properties) return failure(properties.error());
  for (const auto& [key, value] : *properties) std::cout << key << " = " << format(value) << "\n";
  return 0;
}

int run(const CommandLine& line, const ParamsCommand&, Interruption& interruption) {
  std::optional<ServiceStreams> streams;
  auto session = startReportingSession(line, interruption, streams, true);
  if (!session) return refused(session.error());
  for (const auto& call : session->effect->parameters()) printParameter(call);
  return 0;
}

int run(const CommandLine& line, const StateCommand& state, Interruption& interruption) {
  std::optional<ServiceStreams> streams;
  auto session = startReportingSession(line, interruption, streams, true);
  if (!session) return refused(session.error());
  auto bytes = session->effect->pluginState(state.time);
  if (!bytes) return failure(bytes.error());
  for (std::size_t offset = 0; offset < bytes->size(); offset += 16) {
    std::printf("%03zu ", offset);
    for (std::size_t i = offset; i < std::min(offset + 16, bytes->size()); ++i)
      std::printf(" %02x", (*bytes)[i]);
    std::printf("\n");
  }
  return 0;
}

int run(const CommandLine& line, const ViewCommand& command, Interruption& interruption) {
  std::optional<ServiceStreams> streams;
  auto session = startReportingSession(line, interruption, streams, true);
  if (!session) return refused(session.error());
  const std::uint32_t id = command.parameterID;
  const std::string& pngPath = command.pngPath;
  auto view = session->effect->createView(id, !pngPath.empty());
  if (!view) return failure(view.error());
  if (!*view) {
    std::cout << "no view for parameter " << id << "\n";
    return 0;
  }
  printView((*view)->description, 0);
  if (pngPath.empty()) return 0;
  if (auto written = replaceFile(pngPath, (*view)->png, &interruption.temporaries()); !written)
    return refused({1, written.error().message});
  return 0;
}

int run(const CommandLine& line, const PressCommand& press, Interruption& interruption) {
  std::optional<ServiceStreams> streams;
  auto session = startReportingSession(line, interruption, streams, true);
  if (!session) return refused(session.error());
  const std::uint32_t id = press.parameterID;
  std::string selector;
  for (const auto& call : session->effect->parameters())
    if (call.parameterID == id && call.kind == fxplug::FxParameterKind::PushButton)
      selector = call.selector;
  if (selector.empty())
    return usageError("parameter " + std::to_string(id) + " is no push button.");
  auto performed = session->effect->performAction(selector);
  if (!performed) return failure(performed.error());
  if (!*performed) {
    std::cerr << "mattora-host: the effect has no action " << selector << "\n";
    return 1;
  }
  std::cout << "performed " << selector << "\n" << std::flush;
  if (press.waitSeconds > 0) {
    // Ended early by a signal.
    std::mutex lock;
    std::condition_variable_any stopped;
    std::unique_lock guard(lock);
    stopped.wait_for(guard, interruption.token(), std::chrono::duration<double>(press.waitSeconds),
                     [] { return false; });
  }
  return 0;
}

}  // namespace host::cli
