/*
 * Runs each parsed command against a live effect service and prints what it gets back.
 * Session::start starts a ServiceLog for the service's output, launches the bundle, creates one
 * effect instance and, when asked, registers the parameters and applies each --param. Session::end
 * releases them in the reverse order and keeps the log's summary. reporting() wraps that lifetime
 * around a per-command lambda that writes into a string stream. print() sends a Report's output to
 * standard output and its messages to standard error, and returns the Report's status. Failures
 * become Refusals, with status 2 for bad usage pointing to a command's help and status 1
 * otherwise.
 */
#include "Commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/Numbers.h"
#include "host/HostErrors.h"
#include "host/ReplacedFile.h"

namespace host::cli {

namespace {

// quoted() wraps the text in double quotes as it is, without escaping.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A property-list value the way the platform prints one: YES/NO, numbers, quoted text.
std::string format(const foundation::Value& value) {
  // Data becomes two lowercase hex digits per byte, for example "<01ab>". Arrays print as "(1, 2)"
  // and dictionaries as {"k" = v; }, each entry followed by "; ". Any other type prints as "null".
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
  // Integer slider values are rounded to the nearest integer, halves away from zero, so 2.5 prints
  // as "3".
  if (call.kind == fxplug::FxParameterKind::IntSlider) return std::to_string(std::llround(value));
  return foundation::shortestDescription(value);
}

void printParameter(std::ostream& out, const fxplug::FxParameterCall& call) {
  using Kind = fxplug::FxParameterKind;
  std::ostringstream line;
  // A subgroup's end has no ID, so only its kind is printed after "-".
  if (call.kind == Kind::EndSubGroup) {
    out << "-  " << fxplug::parameterKindName(call.kind) << "\n";
    return;
  }
  line << call.parameterID << "  " << fxplug::parameterKindName(call.kind) << "  "
       << quoted(call.name);
  // Subgroup starts and push buttons have no default printed.
  if (call.kind != Kind::StartSubGroup && call.kind != Kind::PushButton)
    line << "  default " << format(call.defaultValue);
  if (call.kind == Kind::FloatSlider || call.kind == Kind::IntSlider) {
    line << "  range " << formatRangeValue(call, call.parameterMin) << " to "
         << formatRangeValue(call, call.parameterMax) << "  slider "
         << formatRangeValue(call, call.sliderMin) << " to "
         << formatRangeValue(call, call.sliderMax) << "  delta "
         << formatRangeValue(call, call.delta);
  }
  // Flags are printed in hex, for example "0x20".
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", call.flags);
  line << "  flags " << flags;
  if (call.kind == Kind::PopupMenu) {
    line << "  entries";
    // Entries are numbered from 0, matching the entry index --param accepts: entries 0 "A", 1 "B".
    for (std::size_t i = 0; i < call.menuEntries.size(); ++i)
      line << (i ? ", " : " ") << i << " " << quoted(call.menuEntries[i]);
  }
  if (call.kind == Kind::PushButton) line << "  action " << call.selector;
  out << line.str() << "\n";
}

// One line per view, its subviews below it, two blanks deeper.
void printView(std::ostream& out, const foundation::Dictionary& view, int depth) {
  // Returns null when the key is missing or holds a value that is not a string; a missing class
  // prints "?".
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
  out << line.str() << "\n";
  if (auto it = view.find("subviews"); it != view.end())
    if (auto* subviews = it->second.get<foundation::Array>())
      for (const auto& subview : *subviews)
        if (auto* d = subview.get<foundation::Dictionary>()) printView(out, *d, depth + 1);
}

}  // namespace

int print(const Report& report, int& outputError) {
  outputError = 0;
  for (std::string_view rest = report.output; !rest.empty();) {
    // Partial writes are continued from where they stopped, and EINTR is retried.
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    // A write that returns 0 is recorded as EIO so the loop cannot spin. Output stops at the first
    // error, but the messages below are still printed.
    if (written <= 0) {
      outputError = written < 0 ? errno : EIO;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  for (const auto& message : report.messages) {
    std::cerr << "mattora-host: " << message.message << "\n";
    // An empty helpOf points to the program's help, and a name points to that command's help.
    if (message.helpOf)
      std::cerr << "Run 'mattora-host" << (message.helpOf->empty() ? "" : " " + *message.helpOf)
                << " --help' for more.\n";
  }
  return report.status();
}

Refusal refusalFor(const foundation::Error& error, const std::string& context) {
  // Status 1; the context prefix comes before the error's description, domain and code.
  return {1, context + error.localizedDescription + " (" + error.domain + " " +
                 std::to_string(error.code) + ")"};
}

std::optional<Refusal> lostServiceOutput(const ServiceLog::Summary& summary) {
  if (summary.writeError == 0) return std::nullopt;
  return Refusal{
      1, std::string("cannot write the service's output: ") + std::strerror(summary.writeError)};
}

Outcome<void> Session::start(const CommandLine& line, Interruption& interruption, int output,
                             int error, bool parameters, const std::string& work) {
  // Whatever fails once a signal has come fails because of it.
  auto refusal = [&](const foundation::Error& failure) {
    // Once a signal has arrived, any failure is reported as a stop rather than as the failure
    // itself.
    return interruption.signal() ? Refusal{1, "stopped before " + work} : refusalFor(failure);
  };
  if (interruption.signal()) return Refusal{1, "stopped before " + work};
  auto log = ServiceLog::start(output, error);
  if (!log) return refusalFor(log.error());
  log_ = std::move(*log);
  EffectService::Options options;
  options.standardOutput = log_->outputWriteEnd();
  options.standardError = log_->writeEnd();
  const std::string bundlePath =
      line.bundlePath.empty() ? EffectService::defaultBundlePath() : line.bundlePath;
  auto service = EffectService::launch(bundlePath, options);
  // The write end is closed whether or not the launch succeeded, before its result is checked.
  log_->closeWriteEnd();
  if (!service) return refusal(service.error());
  service_ = std::move(*service);
  interruption.stopsService(service_);
  auto instance = service_->createInstance();
  if (!instance) return refusal(instance.error());
  effect_ = std::move(*instance);
  // Without parameters, no registration is done and --param values are ignored.
  if (!parameters) return {};

  if (auto registered = effect_->addParameters(); !registered) return refusal(registered.error());
  for (const auto& [id, text] : line.params) {
    auto set = effect_->setParameterValueFromText(id, text);
    // An unknown ID or a value the effect rejects is bad usage (status 2) of this command. Any
    // other failure is status 1.
    if (!set && (isHostError(set.error(), HostError::UnknownParameter) ||
                 isHostError(set.error(), HostError::InvalidValue)))
      return Refusal{2, set.error().localizedDescription, commandName(line.command)};
    if (!set) return refusal(set.error());
  }
  return {};
}

ServiceLog::Summary Session::end() {
  // The effect, the service and the log are released in the reverse of the order start made them.
  // Because log_ is reset, a second end() returns the same summary without finishing the log
  // again.
  effect_.reset();
  service_.reset();
  if (log_) summary_ = log_->finish();
  log_.reset();
  return summary_;
}

namespace {

// What `work` reports, given the effect of a session whose service's output goes to the
// host's standard output and error, and what it prints: for a command that prints what the
// effect reports.
template <class Work>
Report reporting(const CommandLine& line, Interruption& interruption, bool parameters, Work work) {
  // The service's output is sent to the host's own standard output and standard error.
  Session session;
  if (auto started = session.start(line, interruption, STDOUT_FILENO, STDERR_FILENO, parameters,
                                   "the effect answered");
      !started)
    return started.error();
  std::ostringstream output;
  Report report = work(session.effect(), output);
  // The command's printed text comes before any output the Report already held.
  report.output = output.str() + report.output;
  // Lost service output is added as a message even when the command succeeded.
  if (auto lost = lostServiceOutput(session.end())) report.messages.push_back(*lost);
  return report;
}

// The registered parameter `id`; bad usage of `command` when the effect has none.
Outcome<fxplug::FxParameterCall> parameterOf(EffectInstance& effect, std::uint32_t id,
                                             const std::string& command) {
  // The search is linear, and the first call with a matching ID is returned.
  for (const auto& call : effect.parameters())
    if (call.parameterID == id) return call;
  return Refusal{2, "the effect has no parameter " + std::to_string(id) + ".", command};
}

}  // namespace

Report run(const CommandLine& line, const PropertiesCommand&, Interruption& interruption) {
  // Properties need no parameter registration, so --param is not applied.
  return reporting(line, interruption, false, [](EffectInstance& effect, std::ostream& out) {
    auto properties = effect.properties();
    if (!properties) return Report(refusalFor(properties.error()));
    for (const auto& [key, value] : *properties) out << key << " = " << format(value) << "\n";
    return Report();
  });
}

Report run(const CommandLine& line, const ParamsCommand&, Interruption& interruption) {
  return reporting(line, interruption, true, [](EffectInstance& effect, std::ostream& out) {
    for (const auto& call : effect.parameters()) printParameter(out, call);
    return Report();
  });
}

Report run(const CommandLine& line, const StateCommand& state, Interruption& interruption) {
  return reporting(line, interruption, true, [&](EffectInstance& effect, std::ostream& out) {
    auto bytes = effect.pluginState(state.time);
    if (!bytes) return Report(refusalFor(bytes.error()));
    char number[24];
    // Each line starts with its offset as at least three decimal digits. For 288 bytes, that gives
    // 18 lines with offsets 000 to 272, and the last line may hold fewer than 16 bytes.
    for (std::size_t offset = 0; offset < bytes->size(); offset += 16) {
      std::snprintf(number, sizeof number, "%03zu ", offset);
      out << number;
      for (std::size_t i = offset; i < std::min(offset + 16, bytes->size()); ++i) {
        std::snprintf(number, sizeof number, " %02x", (*bytes)[i]);
        out << number;
      }
      out << "\n";
    }
    return Report();
  });
}

Report run(const CommandLine& line, const ViewCommand& command, Interruption& interruption) {
  return reporting(line, interruption, true, [&](EffectInstance& effect, std::ostream& out) {
    const std::uint32_t id = command.parameterID;
    const std::string& pngPath = command.pngPath;
    if (auto parameter = parameterOf(effect, id, "view"); !parameter)
      return Report(parameter.error());
    auto view = effect.createView(id, !pngPath.empty());
    if (!view) return Report(refusalFor(view.error()));
    // No view is not a failure: a notice is printed with a default Report.
    if (!*view) {
      out << "no view for parameter " << id << "\n";
      return Report();
    }
    printView(out, (*view)->description, 0);
    if (pngPath.empty()) return Report();
    if (auto written = replaceFile(pngPath, (*view)->png, &interruption.temporaries()); !written)
      return Report(Refusal{1, written.error().message});
    return Report();
  });
}

Report run(const CommandLine& line, const PressCommand& press, Interruption& interruption) {
  return reporting(line, interruption, true, [&](EffectInstance& effect, std::ostream& out) {
    const std::uint32_t id = press.parameterID;
    auto parameter = parameterOf(effect, id, "press");
    if (!parameter) return Report(parameter.error());
    // Naming a parameter that is not a push button is bad usage of press, status 2.
    if (parameter->kind != fxplug::FxParameterKind::PushButton)
      return Report(Refusal{2, "parameter " + std::to_string(id) + " is no push button.", "press"});
    const std::string& selector = parameter->selector;
    auto performed = effect.performAction(selector);
    if (!performed) return Report(refusalFor(performed.error()));
    // A false result means the effect has no action for the selector, status 1.
    if (!*performed) return Report(Refusal{1, "the effect has no action " + selector});
    out << "performed " << selector << "\n";
    if (press.waitSeconds > 0) {
      // Ended early by a signal.
      std::mutex lock;
      std::condition_variable_any stopped;
      std::unique_lock guard(lock);
      // The predicate is always false, so the wait ends only when the time runs out or a stop is
      // requested through the token.
      stopped.wait_for(guard, interruption.token(),
                       std::chrono::duration<double>(press.waitSeconds), [] { return false; });
    }
    return Report();
  });
}

}  // namespace host::cli
