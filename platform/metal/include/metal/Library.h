#pragma once

#include <memory>
#include <string>
#include <vector>

#include "metal/ShaderABI.h"

namespace metal {

class Device;
struct LibraryImage;

// One function of a shader library (MTLFunction). Keeps the library's code loaded while it
// lives. Immutable; safe from any thread.
class Function {
 public:
  const std::string& name() const { return name_; }
  abi::FunctionType functionType() const { return entry_.type; }
  const std::shared_ptr<Device>& device() const { return device_; }
  // The entry points of the function; valid while this function lives.
  const abi::FunctionEntry& entry() const { return entry_; }

  Function(std::shared_ptr<Device> device, std::shared_ptr<const LibraryImage> image,
           const abi::FunctionEntry& entry);

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<const LibraryImage> image_;
  abi::FunctionEntry entry_;
  std::string name_;
};

// A loaded shader library (MTLLibrary). Immutable; safe from any thread.
class Library {
 public:
  const std::shared_ptr<Device>& device() const { return device_; }
  std::vector<std::string> functionNames() const;
  // The named function; null when the library has none of that name.
  std::shared_ptr<Function> newFunctionWithName(const std::string& name) const;

  Library(std::shared_ptr<Device> device, std::shared_ptr<const LibraryImage> image);

 private:
  std::shared_ptr<Device> device_;
  std::shared_ptr<const LibraryImage> image_;
};

}  // namespace metal
