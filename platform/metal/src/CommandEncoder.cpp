/*
 * Records compute and render work into passes and runs the compute part. Each set, dispatch and
 * draw call is ignored once endEncoding has marked the pass ended. An accepted dispatch or draw
 * copies the current pipeline and bindings into the pass, so later set calls never change work
 * already recorded. ComputePass::execute builds a ShaderArgumentTable for each dispatch and hands
 * the grid to the worker pool, cut up the way the kernel's partition asks. The runtime services
 * given to shaders wrap the same pixel conversions the host uses.
 */
#include "metal/CommandEncoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "Commands.h"
#include "metal/PixelFormat.h"
#include "metal/WorkerPool.h"

namespace metal {

namespace detail {

namespace {

void loadRGBA32F(const abi::ShaderTexture* texture, std::uint32_t x, std::uint32_t y,
                 std::uint32_t count, float* out) {
  auto format = static_cast<PixelFormat>(texture->pixelFormat);
  // An unsupported format gives a pixel size of 0, so the address falls back to the row start, and
  // the conversion then leaves `out` untouched.
  auto pixel = bytesPerPixel(format).value_or(0);
  loadPixelsRGBA32F(format, texture->data + y * texture->bytesPerRow + x * pixel, out, count);
}

void storeRGBA32F(const abi::ShaderTexture* texture, std::uint32_t x, std::uint32_t y,
                  std::uint32_t count, const float* in) {
  auto format = static_cast<PixelFormat>(texture->pixelFormat);
  auto pixel = bytesPerPixel(format).value_or(0);
  storePixelsRGBA32F(format, in, texture->data + y * texture->bytesPerRow + x * pixel, count);
}

std::size_t pixelSize(std::uint64_t format) {
  // Gives 0 for a format without a size, as the ABI's bytesPerPixel promises.
  return bytesPerPixel(static_cast<PixelFormat>(format)).value_or(0);
}

void convert(std::uint64_t sourceFormat, const void* source, std::uint64_t destinationFormat,
             void* destination, std::uint32_t count) {
  convertPixels(static_cast<PixelFormat>(sourceFormat), source,
                static_cast<PixelFormat>(destinationFormat), destination, count);
}

void bindBytes(StageBindings& bindings, const void* bytes, std::size_t length, std::size_t index) {
  if (index >= kMaxBindings) return;
  auto* begin = static_cast<const std::uint8_t*>(bytes);
  // The bytes are copied, so the caller may reuse its memory once this returns. A null pointer
  // stores nothing and marks the index unbound, whatever `length` says. Indices of 31 or more are
  // ignored.
  bindings.bytes[index].assign(begin, begin + (bytes ? length : 0));
  bindings.bytesBound[index] = bytes != nullptr;
}

void bindTexture(StageBindings& bindings, std::shared_ptr<Texture> texture, std::size_t index) {
  // A null texture clears the binding.
  if (index < kMaxBindings) bindings.textures[index] = std::move(texture);
}

std::string sizeText(const abi::Size3& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + "x" +
         std::to_string(size.depth);
}

// Splits `items` threadgroups into runs so that the pool gets several runs per thread.
std::uint32_t runLength(std::uint64_t groups) {
  // With a concurrency of 8, wanted is 64, so 1000 threadgroups give runs of 15 and 40
  // threadgroups give runs of 1.
  std::uint64_t wanted = WorkerPool::shared().concurrency() * 8;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, groups / wanted));
}

}  // namespace

abi::ShaderTexture shaderTexture(const Texture& texture) {
  abi::ShaderTexture t;
  t.data = texture.contents();
  t.width = static_cast<std::uint32_t>(texture.width());
  t.height = static_cast<std::uint32_t>(texture.height());
  t.bytesPerRow = texture.bytesPerRow();
  t.pixelFormat = static_cast<std::uint64_t>(texture.pixelFormat());
  return t;
}

const abi::ShaderRuntime& shaderRuntime() {
  // A single function-local static, so the pointer kept in every argument table stays valid for
  // the process's life.
  static const abi::ShaderRuntime runtime{loadRGBA32F, storeRGBA32F, pixelSize, convert};
  return runtime;
}

// Unbound indices keep default entries with null data, and both counts are always kMaxBindings, so
// shaders index by binding number. The pointers refer to this table's arrays and to the byte
// vectors of `bindings`, so they hold only while both live.
ShaderArgumentTable::ShaderArgumentTable(const StageBindings& bindings) {
  for (std::size_t i = 0; i < kMaxBindings; ++i) {
    if (bindings.textures[i]) textures[i] = shaderTexture(*bindings.textures[i]);
    if (bindings.bytesBound[i]) buffers[i] = {bindings.bytes[i].data(), bindings.bytes[i].size()};
  }
  arguments.runtime = &shaderRuntime();
  arguments.textures = textures.data();
  arguments.textureCount = kMaxBindings;
  arguments.buffers = buffers.data();
  arguments.bufferCount = kMaxBindings;
}

void ComputePass::execute() {
  // Dispatches run one after another because parallelFor returns only when every call has
  // finished, so each dispatch sees all writes of the ones before it.
  for (const auto& dispatch : dispatches) {
    const auto& entry = dispatch.pipeline->function()->entry();
    const ShaderArgumentTable table(dispatch.bindings);
    const auto& info = dispatch.info;
    const auto& group = info.threadsPerThreadgroup;
    const auto& groups = info.threadgroupsPerGrid;
    auto kernel = entry.compute;
    // Turns threadgroup coordinates into thread coordinates; dispatchThreadgroups refused grids
    // whose thread counts would overflow 32 bits, so these products fit.
    auto regionOf = [&](std::uint32_t gx0, std::uint32_t gy0, std::uint32_t gx1,
                        std::uint32_t gy1) {
      return abi::ThreadRegion{gx0 * group.width, gy0 * group.height, gx1 * group.width,
                               gy1 * group.height};
    };
    auto& pool = WorkerPool::shared();
    switch (entry.partition) {
      case abi::KernelPartition::RowBand:
        pool.parallelFor(groups.height, [&](std::size_t row) {
          auto y = static_cast<std::uint32_t>(row);
          kernel(table.arguments, info, regionOf(0, y, groups.width, y + 1));
        });
        break;
      case abi::KernelPartition::ColumnBand:
        pool.parallelFor(groups.width, [&](std::size_t column) {
          auto x = static_cast<std::uint32_t>(column);
          kernel(table.arguments, info, regionOf(x, 0, x + 1, groups.height));
        });
        break;
      case abi::KernelPartition::Threadgroup: {
        // Each work item is a run of neighbouring threadgroups in one row. With a concurrency of 4
        // and a 100 x 10 grid, runLength(1000) is 31, runsPerRow is 4 and there are 40 items. Item
        // 5 covers row 1, threadgroups 31 to 61; item 7 covers row 1, threadgroups 93 to 99,
        // clamped by std::min.
        std::uint32_t run = runLength(std::uint64_t{groups.width} * groups.height);
        std::uint32_t runsPerRow = (groups.width + run - 1) / run;
        pool.parallelFor(std::size_t{runsPerRow} * groups.height, [&](std::size_t item) {
          auto y = static_cast<std::uint32_t>(item / runsPerRow);
          auto first = static_cast<std::uint32_t>(item % runsPerRow) * run;
          auto last = std::min(first + run, groups.width);
          for (std::uint32_t x = first; x < last; ++x) {
            kernel(table.arguments, info, regionOf(x, y, x + 1, y + 1));
          }
        });
        break;
      }
    }
  }
}

void ComputePass::describe(std::vector<std::string>& lines) const {
  for (const auto& dispatch : dispatches) {
    // The line gives the function name, threadgroups per grid, then threads per threadgroup, each
    // as width x height x depth.
    lines.push_back("dispatch " + dispatch.pipeline->function()->name() + " " +
                    sizeText(dispatch.info.threadgroupsPerGrid) + " / " +
                    sizeText(dispatch.info.threadsPerThreadgroup));
  }
}

void RenderPass::describe(std::vector<std::string>& lines) const {
  lines.push_back("render pass " + std::to_string(draws.size()) + " draw(s)");
}

}  // namespace detail

ComputeCommandEncoder::ComputeCommandEncoder(std::shared_ptr<detail::ComputePass> pass)
    : pass_(std::move(pass)) {}

void ComputeCommandEncoder::setLabel(std::string label) {
  if (!pass_->ended) pass_->label = std::move(label);
}

void ComputeCommandEncoder::setComputePipelineState(std::shared_ptr<ComputePipelineState> p) {
  if (!pass_->ended) pass_->pipeline = std::move(p);
}

void ComputeCommandEncoder::setTexture(std::shared_ptr<Texture> texture, std::size_t index) {
  if (!pass_->ended) detail::bindTexture(pass_->bindings, std::move(texture), index);
}

void ComputeCommandEncoder::setBytes(const void* bytes, std::size_t length, std::size_t index) {
  if (!pass_->ended) detail::bindBytes(pass_->bindings, bytes, length, index);
}

void ComputeCommandEncoder::dispatchThreadgroups(MTLSize threadgroupsPerGrid,
                                                 MTLSize threadsPerThreadgroup) {
  // The dispatch is dropped silently without a pipeline, or when a width or height is zero, a
  // threadgroup exceeds the pipeline's thread limit, or the grid's threads would not fit in 32
  // bits. Depth is ignored and recorded as 1. With 16 x 16 threads, 256 is within 1024 and up to
  // 268435455 groups fit per axis.
  if (pass_->ended || !pass_->pipeline) return;
  constexpr std::size_t kLimit = std::numeric_limits<std::uint32_t>::max();
  auto& g = threadgroupsPerGrid;
  auto& t = threadsPerThreadgroup;
  if (g.width == 0 || g.height == 0 || t.width == 0 || t.height == 0) return;
  if (t.width * t.height > pass_->pipeline->maxTotalThreadsPerThreadgroup() ||
      g.width > kLimit / t.width || g.height > kLimit / t.height) {
    return;
  }
  abi::DispatchInfo info;
  info.threadsPerThreadgroup = {static_cast<std::uint32_t>(t.width),
                                static_cast<std::uint32_t>(t.height), 1};
  info.threadgroupsPerGrid = {static_cast<std::uint32_t>(g.width),
                              static_cast<std::uint32_t>(g.height), 1};
  info.threadsPerGrid = {info.threadsPerThreadgroup.width * info.threadgroupsPerGrid.width,
                         info.threadsPerThreadgroup.height * info.threadgroupsPerGrid.height, 1};
  // Later set calls change only later dispatches.
  pass_->dispatches.push_back({pass_->pipeline, pass_->bindings, info});
}

// Lets the command buffer open another pass or encode host work.
void ComputeCommandEncoder::endEncoding() { pass_->ended = true; }

RenderCommandEncoder::RenderCommandEncoder(std::shared_ptr<detail::RenderPass> pass)
    : pass_(std::move(pass)) {}

void RenderCommandEncoder::setLabel(std::string label) {
  if (!pass_->ended) pass_->label = std::move(label);
}

void RenderCommandEncoder::setViewport(const MTLViewport& viewport) {
  if (!pass_->ended) pass_->viewport = viewport;
}

void RenderCommandEncoder::setRenderPipelineState(std::shared_ptr<RenderPipelineState> p) {
  if (!pass_->ended) pass_->pipeline = std::move(p);
}

void RenderCommandEncoder::setVertexBytes(const void* bytes, std::size_t length,
                                          std::size_t index) {
  if (!pass_->ended) detail::bindBytes(pass_->vertex, bytes, length, index);
}

void RenderCommandEncoder::setVertexTexture(std::shared_ptr<Texture> texture, std::size_t index) {
  if (!pass_->ended) detail::bindTexture(pass_->vertex, std::move(texture), index);
}

void RenderCommandEncoder::setFragmentBytes(const void* bytes, std::size_t length,
                                            std::size_t index) {
  if (!pass_->ended) detail::bindBytes(pass_->fragment, bytes, length, index);
}

void RenderCommandEncoder::setFragmentTexture(std::shared_ptr<Texture> texture, std::size_t index) {
  if (!pass_->ended) detail::bindTexture(pass_->fragment, std::move(texture), index);
}

void RenderCommandEncoder::drawPrimitives(PrimitiveType primitive, std::size_t vertexStart,
                                          std::size_t vertexCount) {
  // The draw is dropped silently unless a pipeline is set and the primitive is a triangle list or
  // strip. The pipeline's colour format must also equal the attachment's, and the vertex count
  // must be 3 to 2^20, with start plus count within 32 bits. The attachment texture cannot be null
  // because the render encoder is only made for a pass that has one.
  if (pass_->ended || !pass_->pipeline) return;
  if (primitive != PrimitiveType::Triangle && primitive != PrimitiveType::TriangleStrip) return;
  if (pass_->pipeline->colorAttachmentPixelFormat() != pass_->attachment.texture->pixelFormat()) {
    return;
  }
  constexpr std::size_t kMaxVertices = std::size_t{1} << 20;  // per draw
  if (vertexCount < 3 || vertexCount > kMaxVertices ||
      vertexStart > std::numeric_limits<std::uint32_t>::max() - vertexCount) {
    return;
  }
  pass_->draws.push_back({pass_->pipeline, pass_->viewport, pass_->vertex, pass_->fragment,
                          primitive, vertexStart, vertexCount});
}

void RenderCommandEncoder::endEncoding() { pass_->ended = true; }

}  // namespace metal
