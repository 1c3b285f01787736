#pragma once

namespace coreml {

// Keeps the runtime that runs the models (ONNX Runtime) from starting its usage telemetry, which
// otherwise records a session file and an empty debug log in the temporary folder and a device
// identifier and an event store under the user's cache folder, and may send those events. The
// runtime reads its switch (ORT_DISABLE_TELEMETRY in the process environment) when it makes its
// first environment, before any call on it could turn telemetry off, so this sets that variable.
// Call from main before any other thread starts: changing the environment is not safe while
// another thread reads it. False when the variable cannot be set.
[[nodiscard]] bool disableRuntimeTelemetry();

}  // namespace coreml
