/*
 * Gathers each statically registered shader function into one table, which the exported entry
 * point hands out.
 */
#include "ShaderLibrary.h"

#include <vector>

namespace shaders {

namespace {
// Filled by static registrations while the library loads, read-only afterwards.
std::vector<metal::abi::FunctionEntry>& registry() {
  // A function-local static is built on first use, so registrations from other files' static
  // initialisers find it ready.
  static std::vector<metal::abi::FunctionEntry> entries;
  return entries;
}
}  // namespace

ShaderFunction::ShaderFunction(const metal::abi::FunctionEntry& entry) {
  registry().push_back(entry);
}

}  // namespace shaders

extern "C" __attribute__((visibility("default"))) const metal::abi::LibraryTable*
mattoraShaderLibrary() {
  // Built once, on the first call: its count and pointer reflect the registrations made by then.
  static const metal::abi::LibraryTable table{
      metal::abi::kShaderABIVersion, static_cast<std::uint32_t>(shaders::registry().size()),
      shaders::registry().data()};
  return &table;
}
