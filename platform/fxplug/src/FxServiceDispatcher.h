#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/Result.h"
#include "xpc/Object.h"

namespace fxplug {

class FxTileableEffect;
class FxServiceAPIManager;

// Serves the host's requests for one connection: turns each message into a typed call on a
// plug-in instance and its result into a reply. Every failure becomes an error here and only
// here. Owns the instances it created. Thread-safe: requests for one or several instances may
// be served at once.
class FxServiceDispatcher {
 public:
  // `listedClasses`: the plug-in classes the bundle lists; only these may be created.
  explicit FxServiceDispatcher(std::set<std::string, std::less<>> listedClasses);
  ~FxServiceDispatcher();

  foundation::Result<xpc::Dictionary> dispatch(const xpc::Dictionary& request);

 private:
  struct Instance;
  foundation::Result<std::shared_ptr<Instance>> instanceFor(const xpc::Dictionary& request);
  foundation::Result<xpc::Dictionary> createInstance(const xpc::Dictionary& request);
  foundation::Result<xpc::Dictionary> releaseInstance(const xpc::Dictionary& request);
  foundation::Result<xpc::Dictionary> serveInstanceRequest(const std::string& name,
                                                           const xpc::Dictionary& request);

  const std::set<std::string, std::less<>> listedClasses_;
  std::mutex lock_;  // guards instances_ and nextInstanceID_; never held while calling a plug-in
  std::map<std::int64_t, std::shared_ptr<Instance>> instances_;
  std::int64_t nextInstanceID_ = 1;
};

}  // namespace fxplug
