#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "coreimage/CIImage.h"

namespace coreimage {

inline constexpr const char* kCIInputImageKey = "inputImage";
inline constexpr const char* kCIInputBackgroundImageKey = "inputBackgroundImage";

// A named image operation with image inputs set by key. One thread at a time.
// Known names: "CISourceAtopCompositing" (the input over the background where the background
// is, the background's extent) and "CISourceOverCompositing" (the input over the background,
// the union of their extents).
class CIFilter {
 public:
  // A new filter, or null for a name the layer does not know.
  static std::unique_ptr<CIFilter> filterWithName(std::string_view name);

  const std::string& name() const { return name_; }
  // Sets an image input; unknown keys are kept and ignored.
  void setValue(const CIImage& image, std::string_view key);
  // The result, or none while a required input is missing.
  std::optional<CIImage> outputImage() const;

  explicit CIFilter(std::string name) : name_(std::move(name)) {}

 private:
  std::string name_;
  std::map<std::string, CIImage, std::less<>> inputs_;
};

}  // namespace coreimage
