/*
 * Builds a compositing filter by name, collects its input images by key, and turns the foreground
 * and background into one composite node when asked for its output. The output stays empty until
 * both the input and background images are set.
 */
#include "coreimage/CIFilter.h"

#include "Node.h"

namespace coreimage {

namespace {
constexpr std::string_view kSourceAtop = "CISourceAtopCompositing";
constexpr std::string_view kSourceOver = "CISourceOverCompositing";
}  // namespace

std::unique_ptr<CIFilter> CIFilter::filterWithName(std::string_view name) {
  // Any other name gives null, so every filter that exists composites either atop or over.
  if (name != kSourceAtop && name != kSourceOver) return nullptr;
  return std::make_unique<CIFilter>(std::string(name));
}

void CIFilter::setValue(const CIImage& image, std::string_view key) {
  inputs_.insert_or_assign(std::string(key), image);
}

std::optional<CIImage> CIFilter::outputImage() const {
  auto input = inputs_.find(kCIInputImageKey);
  auto background = inputs_.find(kCIInputBackgroundImageKey);
  if (input == inputs_.end() || background == inputs_.end()) return std::nullopt;
  const auto op =
      name_ == kSourceAtop ? detail::CompositeOp::SourceAtop : detail::CompositeOp::SourceOver;
  return CIImage(detail::makeCompositeNode(op, input->second.node(), background->second.node()));
}

}  // namespace coreimage
