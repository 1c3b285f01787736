#pragma once

// Types shared by the render code and the shader library: both include this one header, so
// the bytes the encoder sets are the bytes the shaders read.

#include <cstdint>

// Two 32-bit floats with 8-byte alignment, as the GPU's two-component float vector.
struct alignas(8) ShaderFloat2 {
  float x;
  float y;
};

// One vertex of the final draw: position in pixels relative to the centre of the tile, and
// texture coordinate with (0, 0) the outer corner of the first texel of the first row, v
// growing towards the last row.
struct Vertex2D {
  ShaderFloat2 position;
  ShaderFloat2 textureCoordinate;
};
static_assert(sizeof(Vertex2D) == 16 && alignof(Vertex2D) == 8);

// Binding indices of the final draw.
enum VertexInputIndex : std::uint32_t {
  VertexInputIndexVertices = 0,
  VertexInputIndexViewportSize = 1,  // two unsigned 32-bit integers: width, height
};
enum FragmentInputIndex : std::uint32_t {
  FragmentTextureIndexSource = 0,
  FragmentBufferIndexBrightness = 0,  // one 32-bit float multiplying the colour; 1.0 keeps it
};

// Name of the final draw's vertex function in the shader library.
inline constexpr const char* kFinalDrawVertexFunctionName = "vertexShader";
