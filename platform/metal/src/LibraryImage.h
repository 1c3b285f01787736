#pragma once

#include <memory>
#include <string>

#include "foundation/Error.h"
#include "metal/ShaderABI.h"

namespace metal {

// A shader library's shared object, loaded once per path and unloaded with the last function
// or library that uses it.
struct LibraryImage {
  void* handle = nullptr;
  const abi::LibraryTable* table = nullptr;
  ~LibraryImage();

  // The image at `path` (shared with earlier loads of it that are still alive), or null with
  // an error when it is missing, not a shader library or of another ABI version.
  static std::shared_ptr<const LibraryImage> load(const std::string& path,
                                                  foundation::Error* error);
};

}  // namespace metal
