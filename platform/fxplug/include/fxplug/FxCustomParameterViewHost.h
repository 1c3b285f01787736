#pragma once

#include <cstdint>
#include <memory>

namespace appkit {
class NSView;
}

namespace fxplug {

// A plug-in that draws its own parameter controls: the host asks it for the view of each
// custom parameter. Main thread, as every view is.
class FxCustomParameterViewHost_v2 {
 public:
  virtual ~FxCustomParameterViewHost_v2() = default;
  // A new view for the custom parameter `parameterID`, owned by the caller; null for a
  // parameter that has no view of its own.
  virtual std::shared_ptr<appkit::NSView> createViewForParameterID(std::uint32_t parameterID) = 0;
};

}  // namespace fxplug
