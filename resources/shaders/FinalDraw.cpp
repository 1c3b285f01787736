// The final draw: a textured quad that maps a whole texture onto the whole attachment.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ShaderLibrary.h"
#include "ShaderTypes.h"

namespace shaders {

namespace {

using namespace metal::abi;

constexpr std::uint32_t kChunk = 64;         // pixels sampled per conversion call
constexpr std::uint64_t kRGBA32Float = 125;  // metal::PixelFormat::RGBA32Float

// Places the vertex's pixel position in clip space (position / half the viewport size) and
// passes its texture coordinate on as varyings 0 and 1.
void vertexShader(const ShaderArguments& arguments, std::uint32_t vertexID, VertexOutput* out) {
  const auto& vertices = arguments.buffers[VertexInputIndexVertices];
  const auto* size = boundBytes<std::uint32_t[2]>(arguments, VertexInputIndexViewportSize);
  if (!vertices.data || (std::uint64_t{vertexID} + 1) * sizeof(Vertex2D) > vertices.length ||
      !size) {
    *out = VertexOutput{};  // degenerate: the primitive covers nothing
    return;
  }
  const Vertex2D& vertex = static_cast<const Vertex2D*>(vertices.data)[vertexID];
  float halfWidth = static_cast<float>((*size)[0]) / 2.0f;
  float halfHeight = static_cast<float>((*size)[1]) / 2.0f;
  out->position[0] = vertex.position.x / halfWidth;
  out->position[1] = vertex.position.y / halfHeight;
  out->position[2] = 0.0f;
  out->position[3] = 1.0f;
  out->varyings[0] = vertex.textureCoordinate.x;
  out->varyings[1] = vertex.textureCoordinate.y;
}

// Nearest texel of a normalised coordinate, clamped to the edge.
inline std::uint32_t texelIndex(float coordinate, std::uint32_t size) {
  float scaled = std::floor(coordinate * static_cast<float>(size));
  if (!(scaled > 0.0f)) return 0;
  return std::min(static_cast<std::uint32_t>(scaled), size - 1);
}

// Where a span samples texel after texel of one row, its first column; else -1.
std::int64_t texelRunStart(const FragmentSpan& span, const ShaderTexture& texture) {
  double width = texture.width;
  double step = static_cast<double>(span.varyingStepX[0]) * width;
  double stepV = static_cast<double>(span.varyingStepX[1]) * texture.height;
  if (std::fabs(step - 1.0) * span.count > 0.25 || std::fabs(stepV) * span.count > 0.25) {
    return -1;
  }
  double first = static_cast<double>(span.varyings[0]) * width - 0.5;
  double column = std::round(first);
  if (std::fabs(first - column) > 0.25 || column < 0 || column + span.count > width) return -1;
  return static_cast<std::int64_t>(column);
}

// Samples texture 0 (nearest, clamp to edge) at the interpolated coordinate and writes its
// colour, multiplied by the brightness at buffer 0 (1.0 leaves it unchanged). Without a
// texture the colour is transparent black.
void fragmentShader(const ShaderArguments& arguments, const FragmentSpan& span) {
  const ShaderRuntime& runtime = *arguments.runtime;
  const ShaderTexture* texture = boundTexture(arguments, FragmentTextureIndexSource);
  const float* brightness = boundBytes<float>(arguments, FragmentBufferIndexBrightness);
  bool scale = brightness && *brightness != 1.0f;
  std::size_t outPixel = runtime.bytesPerPixel(span.destinationFormat);
  auto* out = static_cast<std::uint8_t*>(span.destination);

  float rgba[kChunk * 4];
  if (!texture) {
    std::fill(rgba, rgba + kChunk * 4, 0.0f);
    for (std::uint32_t done = 0; done < span.count; done += kChunk) {
      std::uint32_t n = std::min(kChunk, span.count - done);
      runtime.convertPixels(kRGBA32Float, rgba, span.destinationFormat, out + done * outPixel, n);
    }
    return;
  }

  std::uint32_t row = texelIndex(span.varyings[1], texture->height);
  std::int64_t column = texelRunStart(span, *texture);
  if (column >= 0 && !scale) {
    // Texel-exact mapping (the texture and the attachment have the same size): the span is a
    // run of one texture row, converted straight into the attachment.
    std::size_t inPixel = runtime.bytesPerPixel(texture->pixelFormat);
    const std::uint8_t* in = texture->data + row * texture->bytesPerRow + column * inPixel;
    runtime.convertPixels(texture->pixelFormat, in, span.destinationFormat, out, span.count);
    return;
  }

  for (std::uint32_t done = 0; done < span.count; done += kChunk) {
    std::uint32_t n = std::min(kChunk, span.count - done);
    for (std::uint32_t i = 0; i < n; ++i) {
      float k = static_cast<float>(done + i);
      float u = span.varyings[0] + k * span.varyingStepX[0];
      float v = span.varyings[1] + k * span.varyingStepX[1];
      runtime.loadRGBA32F(texture, texelIndex(u, texture->width), texelIndex(v, texture->height), 1,
                          rgba + 4 * i);
      if (scale) {
        for (int c = 0; c < 3; ++c) rgba[4 * i + c] *= *brightness;
      }
    }
    runtime.convertPixels(kRGBA32Float, rgba, span.destinationFormat, out + done * outPixel, n);
  }
}

const ShaderFunction vertexRegistration(vertexFunction(kFinalDrawVertexFunctionName, 2,
                                                       vertexShader));
const ShaderFunction fragmentRegistration(fragmentFunction("fragmentShader", 2, fragmentShader));

}  // namespace

}  // namespace shaders
