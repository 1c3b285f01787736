#pragma once

// Registration of the shader library's functions: each source file registers its functions
// with a static `ShaderFunction`, and the library's entry point lists all of them.

#include "metal/ShaderABI.h"

namespace shaders {

struct ShaderFunction {
  explicit ShaderFunction(const metal::abi::FunctionEntry& entry);
};

// Entries of the three kinds of function.
constexpr metal::abi::FunctionEntry kernelFunction(const char* name,
                                                   metal::abi::KernelPartition partition,
                                                   metal::abi::ComputeFunction function) {
  return {name, metal::abi::FunctionType::Kernel, partition, 0, function, nullptr, nullptr};
}
constexpr metal::abi::FunctionEntry vertexFunction(const char* name, std::uint32_t varyings,
                                                   metal::abi::VertexFunction function) {
  return {name,
          metal::abi::FunctionType::Vertex,
          metal::abi::KernelPartition::Threadgroup,
          varyings,
          nullptr,
          function,
          nullptr};
}
constexpr metal::abi::FunctionEntry fragmentFunction(const char* name, std::uint32_t varyings,
                                                     metal::abi::FragmentFunction function) {
  return {name,
          metal::abi::FunctionType::Fragment,
          metal::abi::KernelPartition::Threadgroup,
          varyings,
          nullptr,
          nullptr,
          function};
}

// The bound bytes at `index` as a T, or null when fewer bytes than a T are bound.
template <class T>
const T* boundBytes(const metal::abi::ShaderArguments& arguments, std::uint32_t index) {
  if (index >= arguments.bufferCount) return nullptr;
  const auto& bytes = arguments.buffers[index];
  return bytes.data && bytes.length >= sizeof(T) ? static_cast<const T*>(bytes.data) : nullptr;
}

// The texture bound at `index`, or null when none is.
inline const metal::abi::ShaderTexture* boundTexture(const metal::abi::ShaderArguments& arguments,
                                                     std::uint32_t index) {
  if (index >= arguments.textureCount || !arguments.textures[index].data) return nullptr;
  return &arguments.textures[index];
}

}  // namespace shaders
