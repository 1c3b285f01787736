// A service executable with the test plug-in, built into a bundle of its own.
#include "TestPlugIn.h"
#include "fxplug/FxPrincipal.h"

int main() {
  registerTestPlugInClasses();
  fxplug::FxPrincipal::startServicePrincipal();
  return 0;
}
