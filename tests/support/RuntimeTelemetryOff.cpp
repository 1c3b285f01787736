// Linked into every test and benchmark program that may start ONNX Runtime: it runs the
// runtime as the service does, without the usage telemetry that would leave a session file and
// a debug log in the temporary folder for every run. The runtime reads the variable when it
// makes its first environment; it is set here during static initialisation, while the program
// has one thread. Programs that test the switch itself remove it from what their children get.

#include <cstdlib>

namespace {

[[maybe_unused]] const bool kRuntimeTelemetryOff = ::setenv("ORT_DISABLE_TELEMETRY", "1", 1) == 0;

}  // namespace
