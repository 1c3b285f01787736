#pragma once

// Recorded commands of a command buffer: each encoder call appends to a pass, and running
// the buffer replays the passes in order.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metal/CommandEncoder.h"
#include "metal/PipelineState.h"
#include "metal/ShaderABI.h"
#include "metal/Texture.h"

namespace metal::detail {

class Command {
 public:
  virtual ~Command() = default;
  // Runs on the thread that runs the command buffer; may spread work over the pool.
  virtual void execute() = 0;
  virtual void describe(std::vector<std::string>& lines) const = 0;
  // An encoder's pass stops taking commands once its encoding ended.
  bool ended = false;
};

// What one shader stage has bound: bytes are copied, textures retained.
struct StageBindings {
  std::array<std::shared_ptr<Texture>, kMaxBindings> textures;
  std::array<std::vector<std::uint8_t>, kMaxBindings> bytes;
  std::array<bool, kMaxBindings> bytesBound{};
};

// The argument table a shader receives for `bindings`; points into `bindings` and itself.
struct ShaderArgumentTable {
  std::array<abi::ShaderTexture, kMaxBindings> textures{};
  std::array<abi::ShaderBytes, kMaxBindings> buffers{};
  abi::ShaderArguments arguments;
  explicit ShaderArgumentTable(const StageBindings& bindings);
  ShaderArgumentTable(const ShaderArgumentTable&) = delete;
  ShaderArgumentTable& operator=(const ShaderArgumentTable&) = delete;
};

abi::ShaderTexture shaderTexture(const Texture& texture);
const abi::ShaderRuntime& shaderRuntime();

class ComputePass final : public Command {
 public:
  struct Dispatch {
    std::shared_ptr<ComputePipelineState> pipeline;
    StageBindings bindings;
    abi::DispatchInfo info;
  };
  std::string label;
  std::shared_ptr<ComputePipelineState> pipeline;
  StageBindings bindings;
  std::vector<Dispatch> dispatches;

  void execute() override;
  void describe(std::vector<std::string>& lines) const override;
};

class RenderPass final : public Command {
 public:
  struct Draw {
    std::shared_ptr<RenderPipelineState> pipeline;
    MTLViewport viewport;
    StageBindings vertex;
    StageBindings fragment;
    PrimitiveType primitive;
    std::size_t vertexStart;
    std::size_t vertexCount;
  };
  std::string label;
  RenderPassColorAttachmentDescriptor attachment;
  MTLViewport viewport;  // current state
  std::shared_ptr<RenderPipelineState> pipeline;
  StageBindings vertex;
  StageBindings fragment;
  std::vector<Draw> draws;

  void execute() override;
  void describe(std::vector<std::string>& lines) const override;
};

class HostWork final : public Command {
 public:
  HostWork(std::string description, std::function<void()> work)
      : description_(std::move(description)), work_(std::move(work)) {}
  void execute() override {
    if (work_) work_();
  }
  void describe(std::vector<std::string>& lines) const override { lines.push_back(description_); }

 private:
  std::string description_;
  std::function<void()> work_;
};

}  // namespace metal::detail
