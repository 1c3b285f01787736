/*
 * Sets the ORT_DISABLE_TELEMETRY environment variable to "1", overwriting any earlier value;
 * returns true when setenv succeeds.
 */
#include "coreml/RuntimeTelemetry.h"

#include <cstdlib>

namespace coreml {

bool disableRuntimeTelemetry() { return ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0; }

}  // namespace coreml
