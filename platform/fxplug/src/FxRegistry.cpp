/*
 * Keeps the process-wide table of plug-in factories by name, behind one mutex so that registration
 * and lookup may run from any thread, and converts CMTime to seconds.
 */
#include <map>
#include <mutex>

#include "fxplug/FxTileableEffect.h"
#include "fxplug/FxTypes.h"

namespace fxplug {

namespace {
struct ClassTable {
  std::mutex lock;  // guards classes
  std::map<std::string, PlugInFactory, std::less<>> classes;
};
// Function-local so that registrations from static initialisers in other files find it made.
ClassTable& classTable() {
  static ClassTable table;
  return table;
}
}  // namespace

void registerPlugInClass(std::string name, PlugInFactory factory) {
  auto& table = classTable();
  std::lock_guard guard(table.lock);
  // A name registered twice keeps the later factory.
  table.classes.insert_or_assign(std::move(name), std::move(factory));
}

const PlugInFactory* plugInClassNamed(std::string_view name) {
  auto& table = classTable();
  std::lock_guard guard(table.lock);
  auto it = table.classes.find(name);
  return it == table.classes.end() ? nullptr : &it->second;
}

double CMTimeGetSeconds(CMTime time) {
  if (!(time.flags & kCMTimeFlags_Valid) || time.timescale == 0) return 0.0;
  // For example, value 3003 with timescale 1000 gives 3.003 seconds.
  return static_cast<double>(time.value) / time.timescale;
}

}  // namespace fxplug
