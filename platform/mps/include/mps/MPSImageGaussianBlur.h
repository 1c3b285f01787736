#pragma once

#include <memory>

namespace metal {
class CommandBuffer;
class Device;
class Texture;
}  // namespace metal

namespace mps {

// How a kernel reads texels outside its source (MPSImageEdgeMode).
enum class MPSImageEdgeMode : unsigned long { Zero = 0, Clamp = 1 };

// A Gaussian blur of every channel of a texture (MPSImageGaussianBlur), with the platform's
// defaults: edge mode zero (texels outside the source read as 0), no offset, no clip rectangle
// (the whole destination is written). Sigma 0 (or less, or NaN) copies.
//
// Accuracy: within 1/1000 of the range of an exact sampled Gaussian for sigma 0.1 to 100
// (exact kernel below sigma 1, Deriche's fourth-order recursion from there, so the cost per
// pixel does not grow with sigma). Immutable after construction; safe from any thread.
class MPSImageGaussianBlur {
 public:
  // initWithDevice:sigma:
  MPSImageGaussianBlur(std::shared_ptr<metal::Device> device, float sigma);

  const std::shared_ptr<metal::Device>& device() const { return device_; }
  float sigma() const { return sigma_; }
  MPSImageEdgeMode edgeMode() const { return MPSImageEdgeMode::Zero; }

  // encodeToCommandBuffer:sourceTexture:destinationTexture: records the blur of `source` into
  // `destination`; it runs, spread over the GPU's workers, when the buffer runs. Destination
  // pixel (x, y) is the blur at source pixel (x, y); a destination larger than the source
  // sees the blur's tail over the zero border. Does nothing when a texture is null or of a
  // format the GPU cannot read or write.
  void encodeToCommandBuffer(const std::shared_ptr<metal::CommandBuffer>& commandBuffer,
                             std::shared_ptr<metal::Texture> source,
                             std::shared_ptr<metal::Texture> destination) const;

 private:
  std::shared_ptr<metal::Device> device_;
  float sigma_;
};

}  // namespace mps
