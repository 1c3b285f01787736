/*
 * Starts the effect service and carries the host's requests to it. launch() finds the executable
 * the service bundle names, makes a socket pair, starts the process with one end and wraps the
 * other in a connection. It also reads the bundle's plug-in class list and Localizable texts,
 * which later serve createInstance() and translationsOf(). Every request goes through
 * sendRequest(), which turns timeouts, unreadable messages and closed connections into host errors
 * naming the process. Destruction closes the connection, waits for the process to exit unless
 * something went wrong, kills its group when it does not exit, and reaps it.
 */
#include "host/EffectService.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/Bundle.h"
#include "fxplug/FxRemoteProtocol.h"
#include "host/EffectInstance.h"
#include "host/HostErrors.h"
#include "xpc/Channel.h"
#include "xpc/Connection.h"
#include "xpc/Errors.h"

namespace host {

namespace {

constexpr const char* kServiceBundleName = "Mattora-XPC-Service.xpc";
constexpr const char* kDefaultExecutableName = "Mattora-XPC-Service";

// The executable a bundle names, which must be a plain file name inside Contents/MacOS.
foundation::Result<std::string> serviceExecutable(const foundation::Bundle& bundle) {
  // With no CFBundleExecutable string the default name is used.
  std::string name = kDefaultExecutableName;
  if (auto* value = bundle.objectForInfoDictionaryKey("CFBundleExecutable"))
    if (auto* text = value->get<std::string>()) name = *text;
  // The name must be a single path component: "bin/service", "." and ".." are refused before any
  // path is built.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return makeHostError(HostError::ServiceNotFound,
                         "The service bundle names an invalid executable \"" + name + "\".");
  std::string path = bundle.bundlePath() + "/Contents/MacOS/" + name;
  struct stat info {};
  // stat follows links, so the path must lead to a regular file that access() finds executable. A
  // missing executable therefore reports ServiceNotFound before any launch is tried.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::access(path.c_str(), X_OK) != 0)
    return makeHostError(HostError::ServiceNotFound, "No service executable at " + path + ".");
  return path;
}

std::vector<std::string> listedClassNames(const foundation::Bundle& bundle) {
  std::vector<std::string> names;
  auto* list = bundle.objectForInfoDictionaryKey(fxplug::kPlugInListKey);
  if (auto* entries = list ? list->get<foundation::Array>() : nullptr) {
    for (const auto& entry : *entries) {
      auto* d = entry.get<foundation::Dictionary>();
      // When the entry is not a dictionary, the iterator stays default-constructed and is never
      // compared, because d is tested first. Entries without a string class name are skipped, and
      // the list keeps the bundle's order.
      auto it = d ? d->find(fxplug::kPlugInClassNameKey) : foundation::Dictionary::const_iterator();
      if (d && it != d->end())
        if (auto* name = it->second.get<std::string>()) names.push_back(*name);
    }
  }
  return names;
}

// Each key of the bundle's Localizable tables, first, with its text in every localization.
std::vector<std::vector<std::string>> localizableTexts(const foundation::Bundle& bundle) {
  // The std::map orders the groups by key. Within a group, texts follow the order
  // bundle.localizations() gives, and a key missing from some localization simply has fewer texts.
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& localization : bundle.localizations())
    for (auto& [key, text] : bundle.stringsTable("Localizable", localization))
      texts[key].push_back(std::move(text));
  std::vector<std::vector<std::string>> groups;
  for (auto& [key, translations] : texts) {
    // For example, a key "Red" with the texts "Rouge" and "Rot" becomes the group {"Red", "Rouge",
    // "Rot"}.
    translations.insert(translations.begin(), key);
    groups.push_back(std::move(translations));
  }
  return groups;
}

}  // namespace

std::string EffectService::defaultBundlePath() {
  std::error_code ec;
  // /proc/self/exe names this executable, so the bundle is looked for beside it. When the link
  // cannot be read, the bundle is looked for relative to the working directory.
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path(".") : self.parent_path()) / kServiceBundleName;
}

foundation::Result<std::shared_ptr<EffectService>> EffectService::launch(
    const std::string& bundlePath, Options options) {
  auto bundle = foundation::Bundle::bundleWithPath(bundlePath);
  if (!bundle)
    return makeHostError(HostError::ServiceNotFound, "No service bundle at " + bundlePath + ".");
  auto executable = serviceExecutable(*bundle);
  if (!executable) return executable.error();

  auto channels = xpc::Channel::createPair();
  if (!channels)
    return makeHostError(HostError::LaunchFailed, channels.error().localizedDescription);
  auto& [ours, theirs] = channels.value();
  // Their end's socket becomes descriptor 3 in the child, and the streams are passed through as
  // given.
  auto process = ServiceProcess::launch(*executable, theirs->socket(),
                                        {options.standardOutput, options.standardError});
  theirs.reset();  // the child has its copy; ours must see EOF when the child goes
  // Checked only after the reset, so the host's copy of the child's end is closed on failure too.
  if (!process) return process.error();
  auto connection = std::make_unique<xpc::Connection>(std::move(ours));
  // The service is made as a shared_ptr because createInstance() hands each instance
  // shared_from_this(), which needs shared ownership. The bundle's class list, info error and
  // texts are read once, here.
  return std::shared_ptr<EffectService>(new EffectService(
      bundle->bundlePath(), listedClassNames(*bundle), bundle->infoDictionaryError(),
      localizableTexts(*bundle), std::move(*process), std::move(connection), options));
}

EffectService::EffectService(std::string bundlePath, std::vector<std::string> classNames,
                             std::string infoError,
                             std::vector<std::vector<std::string>> translations,
                             std::unique_ptr<ServiceProcess> process,
                             std::unique_ptr<xpc::Connection> connection, Options options)
    : bundlePath_(std::move(bundlePath)),
      classNames_(std::move(classNames)),
      infoError_(std::move(infoError)),
      translations_(std::move(translations)),
      pid_(process->processIdentifier()),
      options_(options),
      process_(std::move(process)),
      connection_(std::move(connection)) {}

EffectService::~EffectService() {
  // Whether the connection already failed on an unreadable message decides below whether the
  // service is waited for.
  const auto failure = connection_->invalidationError();
  connection_->cancel();  // the service sees the end of its connection and returns
  // A service that left a call unanswered, or sent what is no message, may never return: it
  // is not waited for.
  const bool unreadable = failure && xpc::isError(*failure, xpc::ErrorCode::MalformedMessage);
  // With an exitTimeout of 2000 ms, a service still running 2 s after its connection is cancelled
  // has its group killed.
  if (timedOut_ || unreadable || !process_->reap(options_.exitTimeout)) terminate();
  // This reap waits without limit, so the destructor returns only once the process is reaped.
  process_->reap(std::chrono::milliseconds::max());
}

void EffectService::terminate() {
  // The flag is set before the kill, so a request that fails because of it is reported as ended by
  // the host rather than as the service dying on its own.
  terminated_ = true;
  process_->kill();
  connection_->cancel();
}

foundation::Result<xpc::Dictionary> EffectService::sendRequest(xpc::Dictionary request) {
  return sendRequest(std::move(request), options_.callTimeout);
}

void EffectService::releaseInstance(std::int64_t instanceID) {
  // After a timeout the release must not hold up ending the service by a further timeout.
  constexpr std::chrono::milliseconds kPatienceAfterTimeout{1000};
  // After a timeout, a callTimeout of 30000 ms becomes 1000 ms, while one of 500 ms stays 500 ms.
  // The result is ignored because the release comes from an instance's destructor.
  const auto timeout =
      timedOut_ ? std::min(options_.callTimeout, kPatienceAfterTimeout) : options_.callTimeout;
  (void)sendRequest(xpc::Dictionary{{fxplug::kRequestKey, fxplug::kReleaseInstanceRequest},
                                    {fxplug::kInstanceKey, instanceID}},
                    timeout);
}

foundation::Result<xpc::Dictionary> EffectService::sendRequest(xpc::Dictionary request,
                                                               std::chrono::milliseconds timeout) {
  // The name is read before the request is moved into the send, so errors can name it. It stays
  // "request" when the message names none.
  std::string name = "request";
  if (auto* text = xpc::dictionaryGet<std::string>(request, fxplug::kRequestKey)) name = *text;
  auto reply = connection_->sendMessageWithReplySync(std::move(request), timeout);
  if (reply) return reply;
  const foundation::Error& error = reply.error();
  const bool silent = xpc::isError(error, xpc::ErrorCode::TimedOut);
  // Both kinds of timeout set timedOut_, which shortens later releases and stops the destructor
  // waiting for an exit. With a timeout of 5000 ms the message ends "within 5000 ms." or "for 5000
  // ms."
  if (silent || xpc::isError(error, xpc::ErrorCode::NoProgress)) {
    timedOut_ = true;
    return makeHostError(HostError::TimedOut,
                         "The service (pid " + std::to_string(pid_) +
                             (silent ? ") did not answer the \"" + name + "\" request within "
                                     : ") made no progress on the \"" + name + "\" request for ") +
                             std::to_string(timeout.count()) + " ms.");
  }
  // The service is ended only when both the connection's invalidation and this call's own error
  // are unreadable messages.
  if (auto failure = connection_->invalidationError();
      failure && xpc::isError(*failure, xpc::ErrorCode::MalformedMessage) &&
      xpc::isError(error, xpc::ErrorCode::MalformedMessage)) {
    // Nothing after bytes that are not a message can be trusted: the service is ended now,
    // and ending it later waits for nothing.
    terminate();
    return makeHostError(HostError::ServiceDied, "The service (pid " + std::to_string(pid_) +
                                                     ") sent a message that could not be read; "
                                                     "the \"" +
                                                     name + "\" request failed.");
  }
  if (xpc::isError(error, xpc::ErrorCode::ConnectionInterrupted) ||
      xpc::isError(error, xpc::ErrorCode::ConnectionInvalid)) {
    // After terminate() the closed connection is the host's doing, and no reap is tried.
    if (terminated_)
      return makeHostError(HostError::ServiceDied, "The service (pid " + std::to_string(pid_) +
                                                       ") was ended by the host; the \"" + name +
                                                       "\" request was not answered.");
    // A service that closed its end is usually exiting: give it a moment to be reaped.
    auto ending = process_->reap(std::chrono::milliseconds(500));
    // When the process ended within the 500 ms, its ending replaces "closed its connection", for
    // example "The service (pid 42) exited with status 3; the "…" request failed."
    return makeHostError(HostError::ServiceDied,
                         "The service (pid " + std::to_string(pid_) + ") " +
                             (ending ? *ending : std::string("closed its connection")) +
                             "; the \"" + name + "\" request failed.");
  }
  return error;  // the service's own error reply, or a local encoding failure
}

// Each group holding `text` adds all its members, the key and `text` itself included. Text found
// in two groups gets both groups, with repeats, and text found in none gives an empty list.
std::vector<std::string> EffectService::translationsOf(std::string_view text) const {
  std::vector<std::string> found;
  for (const auto& group : translations_)
    if (std::find(group.begin(), group.end(), text) != group.end())
      found.insert(found.end(), group.begin(), group.end());
  return found;
}

foundation::Result<std::unique_ptr<EffectInstance>> EffectService::createInstance(
    std::string className) {
  // An empty name picks the first listed class. When the list is empty, the Info.plist read error
  // is reported if there was one; otherwise the missing list is reported.
  if (className.empty()) {
    if (classNames_.empty() && !infoError_.empty())
      return makeHostError(HostError::ServiceNotFound,
                           "The service bundle's Info.plist (" + bundlePath_ +
                               "/Contents/Info.plist) could not be read: " + infoError_ + ".");
    if (classNames_.empty())
      return makeHostError(HostError::ServiceNotFound,
                           "The service bundle lists no plug-in class under " +
                               std::string(fxplug::kPlugInListKey) + ".");
    className = classNames_.front();
  }
  auto reply = sendRequest(xpc::Dictionary{{fxplug::kRequestKey, fxplug::kCreateInstanceRequest},
                                           {fxplug::kClassNameKey, className}});
  if (!reply) return reply.error();
  // The reply must hold an int64 instance ID. The instance shares ownership of the service and
  // releases that ID when it is destroyed.
  auto id = xpc::dictionaryGetInt64(*reply, fxplug::kInstanceKey);
  if (!id) return makeHostError(HostError::InvalidReply, "The service's reply names no instance.");
  return std::make_unique<EffectInstance>(shared_from_this(), *id);
}

}  // namespace host
