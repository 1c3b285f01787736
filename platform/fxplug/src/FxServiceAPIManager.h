#pragma once

#include <vector>

#include "fxplug/FxHostAPIs.h"
#include "fxplug/FxRemoteProtocol.h"
#include "fxplug/FxTypes.h"

namespace fxplug {

class FxServiceAPIManager;

// What the host sent with the request being served on this thread: the parameter values at
// `time`, and for a registration request the list the creation calls go into.
struct FxRequestContext {
  const FxServiceAPIManager* manager = nullptr;
  const FxParameterValues* values = nullptr;
  CMTime time;
  std::vector<FxParameterCall>* recordedCalls = nullptr;  // null: registration not allowed
};

// The service-side API manager of one plug-in instance. Its API objects answer from the
// request that the calling thread is serving for this instance (see RequestScope); outside
// such a request, creation calls are refused and getters find no value. Several threads may
// serve requests of one instance at once: each sees only its own request.
class FxServiceAPIManager final : public PROAPIAccessing {
 public:
  FxServiceAPIManager();
  ~FxServiceAPIManager() override;

  // Serves FxParameterCreationAPI_v5 and FxParameterRetrievalAPI_v6; null for anything else.
  APIObject* apiForProtocol(std::string_view protocolName) override;

  // Makes `context` the request this thread serves for the manager until the scope ends.
  class RequestScope {
   public:
    explicit RequestScope(const FxRequestContext& context);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

   private:
    const FxRequestContext* previous_;
  };

  // The request this thread serves for this manager, or null.
  const FxRequestContext* currentRequest() const;

 private:
  class CreationAPI;
  class RetrievalAPI;
  std::unique_ptr<CreationAPI> creation_;
  std::unique_ptr<RetrievalAPI> retrieval_;
};

}  // namespace fxplug
