/*
 * Helpers shared by the metal tests: they load the test shader library or the bundle's real
 * library, build the final-draw render pipeline and named compute kernels, make textures, run a
 * kernel over a texture to completion, fill textures with coordinate-coded data, read them back
 * packed, and encode the effect's final draw. Builders pass a null error pointer and give null
 * when a library, bundle or function cannot be made, so tests check the result instead of an
 * error.
 */
#include "MetalTestSupport.h"

#include <cmath>
#include <cstring>

#include "ShaderTypes.h"
#include "foundation/Bundle.h"
#include "metal/PixelFormat.h"

namespace metal::testing {

std::shared_ptr<Library> testShaders(Device& device) {
  return device.newLibraryWithFile(MATTORA_TEST_SHADERS, nullptr);
}

std::shared_ptr<Library> bundleShaders(Device& device) {
  // A bundle that cannot be opened gives null before any library lookup.
  auto bundle = foundation::Bundle::bundleWithPath(MATTORA_TEST_BUNDLE);
  return bundle ? device.newDefaultLibraryWithBundle(*bundle, nullptr) : nullptr;
}

std::shared_ptr<RenderPipelineState> finalDrawPipeline(Device& device, PixelFormat format) {
  auto library = bundleShaders(device);
  if (!library) return nullptr;
  RenderPipelineDescriptor descriptor;
  descriptor.label = "MetalBrightness";
  descriptor.vertexFunction = library->newFunctionWithName(kFinalDrawVertexFunctionName);
  descriptor.fragmentFunction = library->newFunctionWithName("fragmentShader");
  descriptor.colorAttachments[0].pixelFormat = format;
  return device.newRenderPipelineStateWithDescriptor(descriptor, nullptr);
}

std::shared_ptr<ComputePipelineState> testKernel(Device& device, const char* name) {
  auto library = testShaders(device);
  if (!library) return nullptr;
  return device.newComputePipelineStateWithFunction(library->newFunctionWithName(name), nullptr);
}

void runKernel(CommandQueue& queue, const std::shared_ptr<ComputePipelineState>& pipeline,
               const std::shared_ptr<Texture>& texture) {
  auto buffer = queue.commandBuffer();
  auto encoder = buffer->computeCommandEncoder();
  encoder->setComputePipelineState(pipeline);
  encoder->setTexture(texture, 0);
  // W div 16 + 1 groups always cover the texture, with one spare group when W is a multiple of 16:
  // 1920 gives 121 groups, 1936 threads, so threads past the edge must not write.
  encoder->dispatchThreadgroups(
      MTLSizeMake(texture->width() / 16 + 1, texture->height() / 16 + 1, 1),
      MTLSizeMake(16, 16, 1));
  encoder->endEncoding();
  buffer->commit();
  // Waiting makes the texture readable as soon as this returns.
  buffer->waitUntilCompleted();
}

std::shared_ptr<Texture> makeTexture(Device& device, PixelFormat format, std::size_t width,
                                     std::size_t height) {
  auto descriptor = TextureDescriptor::texture2DDescriptor(format, width, height, false);
  // Render-target usage lets the same helper make destinations for the final draw as well as
  // kernel targets.
  descriptor.usage =
      TextureUsage::ShaderRead | TextureUsage::ShaderWrite | TextureUsage::RenderTarget;
  return device.newTextureWithDescriptor(descriptor);
}

void fillCoded(Texture& texture) {
  std::size_t pixel = *bytesPerPixel(texture.pixelFormat());
  for (std::size_t y = 0; y < texture.height(); ++y) {
    std::uint8_t* row = texture.contents() + y * texture.bytesPerRow();
    for (std::size_t x = 0; x < texture.width(); ++x) {
      std::uint8_t* p = row + x * pixel;
      switch (texture.pixelFormat()) {
        case PixelFormat::RGBA32Float:
        case PixelFormat::RGBA16Float: {
          float rgba[4];
          for (int c = 0; c < 4; ++c) {
            // -0.2 .. 1.2 in uneven steps, distinct per channel and place.
            rgba[c] = static_cast<float>((x * 7 + y * 13 + c * 31) % 97) / 69.0f - 0.2f;
          }
          storePixelsRGBA32F(texture.pixelFormat(), rgba, p, 1);
          break;
        }
        default:
          for (std::size_t b = 0; b < pixel; ++b) {
            // The byte cast wraps modulo 256; b times 57 keeps channels apart, e.g. x=1, y=2, b=1
            // gives 3 + 22 + 57 = 82.
            p[b] = static_cast<std::uint8_t>(x * 3 + y * 11 + b * 57);
          }
      }
    }
  }
}

std::vector<std::uint8_t> pixels(const Texture& texture) {
  // Rows are packed at width times pixel size, dropping any padding that bytesPerRow may hold.
  std::size_t rowBytes = texture.width() * *bytesPerPixel(texture.pixelFormat());
  std::vector<std::uint8_t> out(rowBytes * texture.height());
  texture.getBytes(out.data(), rowBytes, MTLRegionMake2D(0, 0, texture.width(), texture.height()),
                   0);
  return out;
}

void encodeFinalDraw(CommandBuffer& buffer, const std::shared_ptr<RenderPipelineState>& pipeline,
                     const std::shared_ptr<Texture>& source,
                     const std::shared_ptr<Texture>& destination, std::uint32_t w,
                     std::uint32_t h) {
  RenderPassDescriptor pass;
  pass.colorAttachments[0].texture = destination;
  // Orange clear makes any pixel the quad fails to cover stand out in the result.
  pass.colorAttachments[0].clearColor = MTLClearColorMake(1.0, 0.5, 0.0, 1.0);
  pass.colorAttachments[0].loadAction = LoadAction::Clear;
  auto encoder = buffer.renderCommandEncoderWithDescriptor(pass);
  float hw = static_cast<float>(w) * 0.5f;
  float hh = static_cast<float>(h) * 0.5f;
  // The four corners in strip order span w x h centred on the origin; corners at -hh take v = 1,
  // so texture row 0 lands at +hh.
  const Vertex2D quad[4] = {{{hw, -hh}, {1.f, 1.f}},
                            {{-hw, -hh}, {0.f, 1.f}},
                            {{hw, hh}, {1.f, 0.f}},
                            {{-hw, hh}, {0.f, 0.f}}};
  const std::uint32_t size[2] = {w, h};
  const float brightness = 1.0f;
  encoder->setViewport({0.0, 0.0, static_cast<double>(w), static_cast<double>(h), -1.0, 1.0});
  encoder->setRenderPipelineState(pipeline);
  encoder->setVertexBytes(quad, sizeof quad, 0);
  // The quad goes at vertex buffer index 0 and the w, h sizes at index 1.
  encoder->setVertexBytes(size, sizeof size, 1);
  encoder->setFragmentTexture(source, 0);
  encoder->setFragmentBytes(&brightness, sizeof brightness, 0);
  encoder->drawPrimitives(PrimitiveType::TriangleStrip, 0, 4);
  encoder->endEncoding();
}

}  // namespace metal::testing
