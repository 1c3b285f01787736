#include "fxplug/FxPrincipal.h"

int main() {
  fxplug::FxPrincipal::startServicePrincipal();
  return 0;
}
