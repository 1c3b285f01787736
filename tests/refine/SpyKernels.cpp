// A shader library with the five refinement kernels' names and bindings whose kernels record
// each dispatch and copy texture 1 into texture 0 (the composite copies the source), so that a
// test sees which passes ran, in which order and with which arguments.

#include <cstring>
#include <mutex>
#include <vector>

#include "ShaderLibrary.h"
#include "SpyLibrary.h"

namespace {

using namespace metal::abi;

// Function-local statics exist before any kernel runs, whatever order static objects are built in.
std::mutex& recordMutex() {
  static std::mutex m;
  return m;
}
// Guarded by recordMutex().
std::vector<SpyDispatch>& records() {
  static std::vector<SpyDispatch> r;
  return r;
}

// A copy of the bytes bound at this buffer index, or empty when nothing is bound there.
std::vector<std::uint8_t> bytesAt(const ShaderArguments& args, std::uint32_t index) {
  const auto& b = args.buffers[index];
  if (!b.data) return {};
  const auto* p = static_cast<const std::uint8_t*>(b.data);
  return {p, p + b.length};
}

// A RowBand kernel is called once per region of a dispatch; only the region at the origin records,
// giving one record per dispatch, and the lock covers just the append.
template <const char* Name>
void spyKernel(const ShaderArguments& args, const DispatchInfo& info, const ThreadRegion& region) {
  const ShaderTexture& out = args.textures[0];
  const ShaderTexture& in = args.textures[1];
  if (region.x0 == 0 && region.y0 == 0) {
    SpyDispatch d;
    d.kernel = Name;
    d.texture0 = out.data;
    d.texture1 = in.data;
    d.texture2 = args.textures[2].data;
    d.buffer0 = bytesAt(args, 0);
    d.buffer1 = bytesAt(args, 1);
    d.threadgroupsWide = info.threadgroupsPerGrid.width;
    d.threadgroupsHigh = info.threadgroupsPerGrid.height;
    d.threadsWide = info.threadsPerThreadgroup.width;
    d.threadsHigh = info.threadsPerThreadgroup.height;
    std::lock_guard lock(recordMutex());
    records().push_back(std::move(d));
  }
  // No copy when a texture is unbound or both name the same memory, where copying would change
  // nothing.
  if (!out.data || !in.data || out.data == in.data) return;
  // Copied through RGBA floats one row at a time, with the region clipped to the input's size.
  const ThreadRegion r = clipRegion(region, in.width, in.height);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    std::vector<float> row(std::size_t{r.x1 - r.x0} * 4);
    args.runtime->loadRGBA32F(&in, r.x0, y, r.x1 - r.x0, row.data());
    args.runtime->storeRGBA32F(&out, r.x0, y, r.x1 - r.x0, row.data());
  }
}

// Arrays with static storage, so each address can be a template argument, and spyKernel and entry
// get a separate instantiation that knows its own name.
constexpr char kErosion[] = "erosionKernel";
constexpr char kDilation[] = "dilationKernel";
constexpr char kThin[] = "thinKernel";
constexpr char kThicken[] = "thickenKernel";
constexpr char kComposite[] = "add_ChromaKeyFragment";

template <const char* Name>
FunctionEntry entry() {
  FunctionEntry e;
  e.name = Name;
  e.type = FunctionType::Kernel;
  e.partition = KernelPartition::RowBand;
  e.compute = spyKernel<Name>;
  return e;
}

const shaders::ShaderFunction kSpies[] = {
    shaders::ShaderFunction(entry<kErosion>()), shaders::ShaderFunction(entry<kDilation>()),
    shaders::ShaderFunction(entry<kThin>()), shaders::ShaderFunction(entry<kThicken>()),
    shaders::ShaderFunction(entry<kComposite>())};

}  // namespace

// An unmangled, exported name, so lookup by kSpyTakeSymbol finds it; the list is cleared after the
// move because a moved-from vector is left in an unspecified state.
extern "C" __attribute__((visibility("default"))) void refineSpyTakeDispatches(
    std::vector<SpyDispatch>* out) {
  std::lock_guard lock(recordMutex());
  *out = std::move(records());
  records().clear();
}
