/*
 * Lists and creates the functions of a loaded shader library image. The Library and each Function
 * it creates hold the image, so the shared object stays loaded while any of them lives.
 */
#include "metal/Library.h"

#include <cstring>

#include "LibraryImage.h"

namespace metal {

Function::Function(std::shared_ptr<Device> device, std::shared_ptr<const LibraryImage> image,
                   const abi::FunctionEntry& entry)
    : device_(std::move(device)), image_(std::move(image)), entry_(entry), name_(entry.name) {
  // Repoints the copied entry's name at the Function's own string.
  entry_.name = name_.c_str();
}

Library::Library(std::shared_ptr<Device> device, std::shared_ptr<const LibraryImage> image)
    : device_(std::move(device)), image_(std::move(image)) {}

std::vector<std::string> Library::functionNames() const {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < image_->table->functionCount; ++i) {
    names.emplace_back(image_->table->functions[i].name);
  }
  return names;
}

std::shared_ptr<Function> Library::newFunctionWithName(const std::string& name) const {
  for (std::uint32_t i = 0; i < image_->table->functionCount; ++i) {
    const auto& entry = image_->table->functions[i];
    // The first entry with this name wins; null when none matches.
    if (name == entry.name) return std::make_shared<Function>(device_, image_, entry);
  }
  return nullptr;
}

}  // namespace metal
