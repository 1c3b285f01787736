/*
 * Serves host requests by decoding each dictionary, building a handler for the named callback,
 * finding the instance and running the handler inside a RequestScope. Every outcome is returned as
 * a reply or an error. Instances are kept as shared_ptrs in a map guarded by lock_, so a request
 * in flight keeps its instance alive even after it is released. dispatch counts running requests
 * and records when each one finishes. A watcher thread started in the constructor reads that state
 * under idleLock_ and calls giveBackIdleMemory once per idle spell. timeMoved lets a test step a
 * hand-moved clock in lockstep with the watcher.
 */
#include "FxServiceDispatcher.h"

#include <malloc.h>

#include <functional>

#include "FxServiceAPIManager.h"
#include "FxViewDescription.h"
#include "appkit/NSView.h"
#include "dispatch/Dispatch.h"
#include "fxplug/FxCustomParameterViewHost.h"
#include "fxplug/FxRemoteProtocol.h"
#include "fxplug/FxTileableEffect.h"
#include "iosurface/SurfaceMappingCache.h"
#include "metal/Texture.h"

namespace fxplug {

// apiManager is declared before plugIn, so it is destroyed after it; the plug-in's destructor
// still finds its manager. The manager is shared because the factory receives a shared_ptr to it.
struct FxServiceDispatcher::Instance {
  std::shared_ptr<FxServiceAPIManager> apiManager;
  std::unique_ptr<FxTileableEffect> plugIn;
};

namespace {

// How long the service waits after its last request before it gives memory back: longer than
// the gap between an editor's frames, short enough that memory comes back soon after a render.
constexpr std::chrono::seconds kIdleAfter{1};

using Reply = foundation::Result<xpc::Dictionary>;

// The reply to a callback that returned `succeeded`: its error when it failed, else `reply`.
Reply callbackReply(bool succeeded, foundation::Error& error, const char* callback,
                    xpc::Dictionary reply = {}) {
  // On success the error is ignored entirely, even if the plug-in wrote into it.
  if (succeeded) return reply;
  // A plug-in that returns false without filling the error (empty domain) gets a generic message
  // naming the callback, such as "The plug-in's properties call failed."
  if (error.domain.empty())
    return makeRemoteError(FxRemoteError::PlugInFailed,
                           std::string("The plug-in's ") + callback + " call failed.");
  return error;
}

// Fields shared by the tile calls: the source and destination tiles and the state.
struct TileArguments {
  std::vector<FxImageTile> sourceImages;
  FxImageTile destinationImage;
  PluginStateData pluginState;
};

// Decodes all three fields before filling the result; the first failure is returned, and no partly
// filled arguments escape.
foundation::Result<TileArguments> decodeTileArguments(const xpc::Dictionary& request) {
  TileArguments arguments;
  auto sources = decodeImageTiles(field(request, kSourceImagesKey));
  if (!sources) return sources.error();
  auto destination = decodeImageTile(field(request, kDestinationImageKey));
  if (!destination) return destination.error();
  auto state = optionalData(request, kPluginStateKey);
  if (!state) return state.error();
  arguments.sourceImages = std::move(*sources);
  arguments.destinationImage = *destination;
  arguments.pluginState = std::move(*state);
  return arguments;
}

}  // namespace

// idleWatcher_ is declared last, so it is initialised last: the watcher thread starts only after
// every member it reads exists.
FxServiceDispatcher::FxServiceDispatcher(std::set<std::string, std::less<>> listedClasses,
                                         std::function<Clock::time_point()> now)
    : listedClasses_(std::move(listedClasses)),
      now_(std::move(now)),
      idleWatcher_([this] { watchForIdle(); }) {}

// stopping_ is set under the lock before the notify, so the watcher cannot miss it between its
// check and its wait. The join comes before any member is destroyed.
FxServiceDispatcher::~FxServiceDispatcher() {
  {
    std::lock_guard guard(idleLock_);
    stopping_ = true;
  }
  idleChanged_.notify_all();
  idleWatcher_.join();
}

void FxServiceDispatcher::watchForIdle() {
  std::unique_lock lock(idleLock_);
  while (!stopping_) {
    const auto now = now_();
    const auto due = lastFinished_ + kIdleAfter;
    // For example, with lastFinished_ at 10 s and the clock at 10.4 s, due is 11 s, so the watcher
    // waits 0.6 s. At 11 s, with nothing running and the spell not yet served, it gives memory
    // back.
    if (running_ == 0 && !idleServed_ && now >= due) {
      // The flag is set before unlocking, so a wake-up during the give-back does not start a
      // second one. A request that finishes meanwhile clears it and begins a new spell.
      idleServed_ = true;
      // The lock is dropped because the give-back calls plug-ins and takes lock_; idleLock_ stays
      // a leaf lock.
      lock.unlock();
      giveBackIdleMemory();
      lock.lock();
      // Re-reads the clock and the state, since time has passed during the give-back.
      continue;
    }
    // Everything above was decided after the last move of the clock.
    if (timeSeen_ != timeMoves_) {
      // The move is acknowledged only after the check above, so timeMoved returns once the watcher
      // has acted on the new time.
      timeSeen_ = timeMoves_;
      watcherCaughtUp_.notify_all();
    }
    // There is no deadline while a request runs or the spell is already served; Finished or the
    // destructor wakes the watcher. In the other branch now < due holds, so the timeout is
    // positive.
    if (running_ > 0 || idleServed_)
      idleChanged_.wait(lock);
    else
      idleChanged_.wait_for(lock, due - now);  // as long as the spell still has to last
  }
}

void FxServiceDispatcher::timeMoved() {
  std::unique_lock lock(idleLock_);
  // Each call keeps its own move number, so concurrent calls each wait for the watcher to pass
  // their own move.
  const std::uint64_t move = ++timeMoves_;
  idleChanged_.notify_all();
  watcherCaughtUp_.wait(lock, [&] { return timeSeen_ >= move || stopping_; });
}

// Copies the instances under lock_ and calls the plug-ins without it, keeping lock_'s rule, so
// requests may create or release instances meanwhile.
void FxServiceDispatcher::giveBackIdleMemory() {
  std::vector<std::shared_ptr<Instance>> instances;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, instance] : instances_) instances.push_back(instance);
  }
  // The plug-ins first: what they let go may land in the kept texture memory.
  for (const auto& instance : instances) instance->plugIn->serviceDidBecomeIdle();
  // Dropping the copies before the caches are freed destroys any instance released during the
  // give-back, so its memory is released before the caches and the heap are trimmed.
  instances.clear();
  iosurface::SurfaceMappingCache::shared().dropUnused();
  metal::releaseKeptTextureMemory();
  // Returns free heap memory to the system, keeping no padding at the top of the heap.
  malloc_trim(0);
}

Reply FxServiceDispatcher::dispatch(const xpc::Dictionary& request) {
  {
    std::lock_guard guard(idleLock_);
    // Counted first, so the watcher sees a request running and starts no new give-back while it
    // lasts.
    ++running_;
  }
  // The destructor runs on every way out, errors and exceptions included, so running_ always falls
  // back and the spell is measured from this request's end.
  struct Finished {
    FxServiceDispatcher& dispatcher;
    ~Finished() {
      {
        std::lock_guard guard(dispatcher.idleLock_);
        --dispatcher.running_;
        dispatcher.lastFinished_ = dispatcher.now_();
        dispatcher.idleServed_ = false;
      }
      // Only the watcher waits on idleChanged_, so waking one waiter is enough.
      dispatcher.idleChanged_.notify_one();
    }
  } finished{*this};
  auto name = requiredString(request, kRequestKey);
  if (!name) return name.error();
  // Creating needs no existing instance, and releasing removes one, so neither goes through the
  // instance-request path.
  if (*name == kCreateInstanceRequest) return createInstance(request);
  if (*name == kReleaseInstanceRequest) return releaseInstance(request);
  return serveInstanceRequest(*name, request);
}

// Returns a copy of the shared_ptr, which keeps the instance alive for the whole request even if
// another thread releases it.
foundation::Result<std::shared_ptr<FxServiceDispatcher::Instance>> FxServiceDispatcher::instanceFor(
    const xpc::Dictionary& request) {
  auto id = requiredInt64(request, kInstanceKey);
  if (!id) return id.error();
  std::lock_guard guard(lock_);
  auto it = instances_.find(*id);
  if (it == instances_.end())
    return makeRemoteError(FxRemoteError::UnknownInstance,
                           "There is no plug-in instance " + std::to_string(*id) + ".");
  return it->second;
}

Reply FxServiceDispatcher::createInstance(const xpc::Dictionary& request) {
  auto className = requiredString(request, kClassNameKey);
  if (!className) return className.error();
  // A class must be listed by the bundle and also have a factory; a listed name with no factory
  // fails the same way as an unlisted one.
  const PlugInFactory* factory =
      listedClasses_.contains(*className) ? plugInClassNamed(*className) : nullptr;
  if (!factory)
    return makeRemoteError(FxRemoteError::UnknownPlugInClass,
                           "The service offers no plug-in class \"" + *className + "\".");
  auto instance = std::make_shared<Instance>();
  instance->apiManager = std::make_shared<FxServiceAPIManager>();
  instance->plugIn = (*factory)(instance->apiManager);
  if (!instance->plugIn)
    return makeRemoteError(FxRemoteError::PlugInFailed,
                           "The plug-in class \"" + *className + "\" made no instance.");
  // lock_ is taken only for the ID and the insert, after the factory has run, so no plug-in code
  // runs under it.
  std::lock_guard guard(lock_);
  // IDs count up from 1 and are never reused by this dispatcher.
  std::int64_t id = nextInstanceID_++;
  instances_.emplace(id, std::move(instance));
  return xpc::Dictionary{{kInstanceKey, id}};
}

Reply FxServiceDispatcher::releaseInstance(const xpc::Dictionary& request) {
  auto id = requiredInt64(request, kInstanceKey);
  if (!id) return id.error();
  std::shared_ptr<Instance> released;  // destroyed outside the lock, after calls in flight
  {
    std::lock_guard guard(lock_);
    auto it = instances_.find(*id);
    if (it == instances_.end())
      return makeRemoteError(FxRemoteError::UnknownInstance,
                             "There is no plug-in instance " + std::to_string(*id) + ".");
    // The instance is moved out under the lock and destroyed on return, after the lock is
    // released. Requests still holding copies keep it alive until they finish.
    released = std::move(it->second);
    instances_.erase(it);
  }
  return xpc::Dictionary{};
}

Reply FxServiceDispatcher::serveInstanceRequest(const std::string& name,
                                                const xpc::Dictionary& request) {
  using Handler = std::function<Reply(FxTileableEffect&, CMTime)>;
  // These four requests must carry a time. Others decode one only when the field is present, and
  // otherwise use a default CMTime.
  const auto needsTime = [](const std::string& n) {
    return n == kPluginStateRequest || n == kDestinationImageRectRequest ||
           n == kSourceTileRectRequest || n == kRenderRequest;
  };

  Handler handler;
  // Registration calls go here, in call order, while addParameters runs.
  std::vector<FxParameterCall> recordedCalls;
  // Stays null except for addParameters, so creation calls made during any other request are
  // refused.
  std::vector<FxParameterCall>* recorder = nullptr;
  if (name == kAddParametersRequest) {
    recorder = &recordedCalls;
    handler = [recorder](FxTileableEffect& plugIn, CMTime) -> Reply {
      foundation::Error error;
      bool ok = plugIn.addParametersWithError(&error);
      xpc::Array encoded;
      // Encoded after the callback returns, in call order. When the callback failed, callbackReply
      // returns the error and this list is not sent.
      for (const auto& call : *recorder) encoded.push_back(encodeParameterCall(call));
      return callbackReply(ok, error, "addParameters", {{kParameterCallsKey, std::move(encoded)}});
    };
  } else if (name == kPropertiesRequest) {
    handler = [](FxTileableEffect& plugIn, CMTime) -> Reply {
      foundation::Dictionary properties;
      foundation::Error error;
      bool ok = plugIn.properties(&properties, &error);
      return callbackReply(ok, error, "properties",
                           {{kPropertiesKey, xpc::objectFromValue(properties)}});
    };
  } else if (name == kPluginStateRequest) {
    auto quality = requiredInt64(request, kQualityKey);
    if (!quality) return quality.error();
    handler = [quality = static_cast<FxQuality>(*quality)](FxTileableEffect& plugIn,
                                                           CMTime time) -> Reply {
      foundation::Data state;
      foundation::Error error;
      bool ok = plugIn.pluginState(&state, time, quality, &error);
      return callbackReply(ok, error, "pluginState", {{kPluginStateKey, std::move(state)}});
    };
  } else if (name == kDestinationImageRectRequest || name == kSourceTileRectRequest ||
             name == kRenderRequest) {
    auto arguments = decodeTileArguments(request);
    if (!arguments) return arguments.error();
    if (name == kDestinationImageRectRequest) {
      handler = [arguments = std::move(*arguments)](FxTileableEffect& plugIn,
                                                    CMTime time) -> Reply {
        FxRect rect;
        foundation::Error error;
        bool ok =
            plugIn.destinationImageRect(&rect, arguments.sourceImages, arguments.destinationImage,
                                        arguments.pluginState, time, &error);
        return callbackReply(ok, error, "destinationImageRect", {{kRectKey, encodeRect(rect)}});
      };
    } else if (name == kSourceTileRectRequest) {
      auto index = requiredInt64(request, kSourceImageIndexKey);
      if (!index) return index.error();
      // The index arrives as int64 and must fit in uint32 before the cast; -1 or 4294967296 are
      // refused.
      if (*index < 0 || *index > UINT32_MAX)
        return makeRemoteError(FxRemoteError::InvalidRequest, "The source image index is invalid.");
      auto tileRect = decodeRect(field(request, kDestinationTileRectKey));
      if (!tileRect) return tileRect.error();
      handler = [arguments = std::move(*arguments), index = static_cast<std::uint32_t>(*index),
                 tileRect = *tileRect](FxTileableEffect& plugIn, CMTime time) -> Reply {
        FxRect rect;
        foundation::Error error;
        bool ok =
            plugIn.sourceTileRect(&rect, index, arguments.sourceImages, tileRect,
                                  arguments.destinationImage, arguments.pluginState, time, &error);
        return callbackReply(ok, error, "sourceTileRect", {{kRectKey, encodeRect(rect)}});
      };
    } else {
      handler = [arguments = std::move(*arguments)](FxTileableEffect& plugIn,
                                                    CMTime time) -> Reply {
        foundation::Error error;
        bool ok = plugIn.renderDestinationImage(arguments.destinationImage, arguments.sourceImages,
                                                arguments.pluginState, time, &error);
        return callbackReply(ok, error, "renderDestinationImage");
      };
    }
  } else if (name == kPerformActionRequest) {
    auto selector = requiredString(request, kSelectorKey);
    if (!selector) return selector.error();
    // performAction's bool is sent as is; this request has no error path.
    handler = [selector = *selector](FxTileableEffect& plugIn, CMTime) -> Reply {
      return xpc::Dictionary{{kPerformedKey, plugIn.performAction(selector)}};
    };
  } else if (name == kCreateViewRequest) {
    auto id = requiredInt64(request, kParameterIDKey);
    if (!id) return id.error();
    if (*id < 0 || *id > UINT32_MAX)
      return makeRemoteError(FxRemoteError::InvalidRequest, "The parameter ID is invalid.");
    // An absent PNG flag counts as false.
    const bool png = xpc::dictionaryGetBool(request, kPNGKey).value_or(false);
    handler = [id = static_cast<std::uint32_t>(*id), png](FxTileableEffect& plugIn,
                                                          CMTime) -> Reply {
      // A plug-in that hosts no custom views gets an empty reply, not an error.
      auto* viewHost = dynamic_cast<FxCustomParameterViewHost_v2*>(&plugIn);
      if (!viewHost) return xpc::Dictionary{};
      xpc::Dictionary reply;
      // Views live on the main thread: made, described, drawn and released there.
      dispatch::Queue::main()->sync([&] {
        auto view = viewHost->createViewForParameterID(id);
        // When no view is made, the reply stays empty.
        if (!view) return;
        reply.insert_or_assign(kViewKey, xpc::objectFromValue(describeView(*view)));
        if (png) reply.insert_or_assign(kPNGKey, xpc::Data(view->dataWithPNGRepresentation()));
      });
      return reply;
    };
  } else {
    return makeRemoteError(FxRemoteError::UnknownRequest,
                           "The service does not know the request \"" + name + "\".");
  }

  // The instance is looked up only after all request-specific fields decoded, so malformed input
  // fails before any plug-in is touched.
  auto instance = instanceFor(request);
  if (!instance) return instance.error();
  CMTime time;
  if (needsTime(name) || field(request, kTimeKey)) {
    auto decoded = decodeTime(field(request, kTimeKey));
    if (!decoded) return decoded.error();
    time = *decoded;
  }
  // Values are decoded for every request; the context points at this local, which outlives the
  // handler call.
  auto values = decodeParameterValues(field(request, kParameterValuesKey));
  if (!values) return values.error();
  // The context points at locals of this call: values and recordedCalls, through recorder. These
  // stay valid until the scope ends at return, after the handler has run.
  FxRequestContext context{(*instance)->apiManager.get(), &*values, time, recorder};
  FxServiceAPIManager::RequestScope scope(context);
  return handler(*(*instance)->plugIn, time);
}

}  // namespace fxplug
