/*
 * Draws on the system default device and checks the results byte by byte against independent CPU
 * references. The final-draw pipeline is run over every pairing of three formats and six sizes. A
 * render pass is checked for clearing and viewport placement, and for drawing each pixel of a
 * jittered mesh exactly once under the top-left rule, counted with positionVertex and
 * countFragment from the test shaders. Passes with no attachment or a mismatched pipeline must be
 * refused. MetalTestSupport supplies the pipelines, the filled textures, the encoding and the
 * pixel read-back.
 */
#include <Imath/half.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "MetalTestSupport.h"
#include "metal/PixelFormat.h"

namespace metal {
namespace {

using testing::encodeFinalDraw;
using testing::fillCoded;
using testing::finalDrawPipeline;
using testing::makeTexture;
using testing::pixels;

// Reference conversions written independently of the layer's.
void referenceLoad(PixelFormat format, const std::uint8_t* p, float rgba[4]) {
  // Decodes one pixel into RGBA floats; any format other than the two named is read as four raw
  // floats, which covers RGBA32Float, the only other format drawCases uses.
  switch (format) {
    case PixelFormat::BGRA8Unorm:
      rgba[0] = p[2] / 255.0f;
      rgba[1] = p[1] / 255.0f;
      rgba[2] = p[0] / 255.0f;
      rgba[3] = p[3] / 255.0f;
      break;
    case PixelFormat::RGBA16Float:
      for (int c = 0; c < 4; ++c) {
        std::uint16_t bits;
        // Copying the bits out avoids any alignment assumption about p.
        std::memcpy(&bits, p + 2 * c, 2);
        rgba[c] = Imath::half(Imath::half::FromBits, bits);
      }
      break;
    default:
      std::memcpy(rgba, p, 16);
  }
}

void referenceStore(PixelFormat format, const float rgba[4], std::uint8_t* p) {
  // Clamping comes before scaling, so negatives give 0 and values above 1 give 255; for example
  // 0.2 scales to 51 and stays 51.
  auto unorm = [](float v) {
    return static_cast<std::uint8_t>(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  };
  switch (format) {
    case PixelFormat::BGRA8Unorm:
      p[0] = unorm(rgba[2]);
      p[1] = unorm(rgba[1]);
      p[2] = unorm(rgba[0]);
      p[3] = unorm(rgba[3]);
      break;
    case PixelFormat::RGBA16Float:
      for (int c = 0; c < 4; ++c) {
        // Imath's float-to-half rounding, the same reference that HalfConversionMatchesImath holds
        // convertPixels to.
        std::uint16_t bits = Imath::half(rgba[c]).bits();
        std::memcpy(p + 2 * c, &bits, 2);
      }
      break;
    default:
      std::memcpy(p, rgba, 16);
  }
}

struct DrawCase {
  PixelFormat source;
  PixelFormat destination;
  std::uint32_t width;
  std::uint32_t height;
};

class FinalDrawTest : public ::testing::TestWithParam<DrawCase> {};

// The quad maps each texel onto the pixel at the same place: an exact copy for equal formats,
// the reference conversion otherwise, for odd sizes too, with no pixel left at the clear
// colour.
TEST_P(FinalDrawTest, DrawsEveryTexelOntoItsPixel) {
  const auto& c = GetParam();
  auto device = MTLCreateSystemDefaultDevice();
  auto pipeline = finalDrawPipeline(*device, c.destination);
  ASSERT_TRUE(pipeline);
  auto source = makeTexture(*device, c.source, c.width, c.height);
  auto destination = makeTexture(*device, c.destination, c.width, c.height);
  fillCoded(*source);

  auto buffer = device->newCommandQueue()->commandBuffer();
  encodeFinalDraw(*buffer, pipeline, source, destination, c.width, c.height);
  buffer->commit();
  // Waiting for completion makes the GPU results visible to the read-back below.
  buffer->waitUntilCompleted();
  ASSERT_EQ(buffer->status(), CommandBufferStatus::Completed);

  auto in = pixels(*source);
  auto out = pixels(*destination);
  // With equal formats no conversion may happen, so the bytes must match exactly.
  if (c.source == c.destination) {
    EXPECT_EQ(in, out);
    return;
  }
  std::size_t inPixel = *bytesPerPixel(c.source);
  std::size_t outPixel = *bytesPerPixel(c.destination);
  std::vector<std::uint8_t> expected(out.size());
  // The product is taken in size_t so that width * height cannot overflow 32 bits; the indexing
  // assumes that pixels() returns rows packed with no padding.
  for (std::size_t i = 0; i < std::size_t{c.width} * c.height; ++i) {
    float rgba[4];
    referenceLoad(c.source, in.data() + i * inPixel, rgba);
    referenceStore(c.destination, rgba, expected.data() + i * outPixel);
  }
  // The comparison goes pixel by pixel so that a failure names its coordinates; for example offset
  // outPixel * (width + 2) reports pixel 2,1.
  for (std::size_t i = 0; i < out.size(); i += outPixel) {
    ASSERT_EQ(0, std::memcmp(out.data() + i, expected.data() + i, outPixel))
        << "pixel " << i / outPixel % c.width << "," << i / outPixel / c.width;
  }
}

std::vector<DrawCase> drawCases() {
  // Three formats against three, times six sizes, gives 54 cases; equal pairs test copying and the
  // others test conversion.
  const PixelFormat formats[] = {PixelFormat::BGRA8Unorm, PixelFormat::RGBA16Float,
                                 PixelFormat::RGBA32Float};
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1},    {2, 3},   {17, 9},
                                                           {1023, 5}, {64, 64}, {301, 203}};
  std::vector<DrawCase> cases;
  for (auto s : formats) {
    for (auto d : formats) {
      for (auto [w, h] : sizes) cases.push_back({s, d, w, h});
    }
  }
  return cases;
}

// Test names such as from1to2_17x9 use the enum's integer values, since parameter names may hold
// only letters, digits and underscores.
std::string drawCaseName(const ::testing::TestParamInfo<DrawCase>& info) {
  const auto& c = info.param;
  return "from" + std::to_string(static_cast<int>(c.source)) + "to" +
         std::to_string(static_cast<int>(c.destination)) + "_" + std::to_string(c.width) + "x" +
         std::to_string(c.height);
}

INSTANTIATE_TEST_SUITE_P(FormatsAndSizes, FinalDrawTest, ::testing::ValuesIn(drawCases()),
                         drawCaseName);

// Pixels outside the drawn quad keep the clear colour; the quad lands where the viewport puts
// it, with the first texture row at the top.
TEST(RenderPass, ClearsThenDrawsInsideTheViewport) {
  auto device = MTLCreateSystemDefaultDevice();
  // The pipeline, source and destination all share RGBA32Float, so the drawn texels must equal the
  // source bytes exactly.
  auto pipeline = finalDrawPipeline(*device, PixelFormat::RGBA32Float);
  auto source = makeTexture(*device, PixelFormat::RGBA32Float, 4, 2);
  auto destination = makeTexture(*device, PixelFormat::RGBA32Float, 8, 6);
  fillCoded(*source);

  auto buffer = device->newCommandQueue()->commandBuffer();
  RenderPassDescriptor pass;
  pass.colorAttachments[0].texture = destination;
  pass.colorAttachments[0].loadAction = LoadAction::Clear;
  pass.colorAttachments[0].clearColor = MTLClearColorMake(1.0, 0.5, 0.0, 1.0);
  auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
  EXPECT_EQ(buffer->computeCommandEncoder(), nullptr);  // one open encoder at a time
  // Four vertices of four floats each, drawn as one triangle strip; the size in buffer 1 is the
  // source's 4 x 2.
  const float quad[16] = {2, -1, 1, 1, -2, -1, 0, 1, 2, 1, 1, 0, -2, 1, 0, 0};
  const std::uint32_t size[2] = {4, 2};
  // Viewport origin (3, 1) and size 4 x 2 cover pixels x 3 to 6 and y 1 to 2, the region that
  // inside tests for below.
  encoder->setViewport({3.0, 1.0, 4.0, 2.0, -1.0, 1.0});
  encoder->setRenderPipelineState(pipeline);
  encoder->setVertexBytes(quad, sizeof quad, 0);
  encoder->setVertexBytes(size, sizeof size, 1);
  encoder->setFragmentTexture(source, 0);
  encoder->drawPrimitives(PrimitiveType::TriangleStrip, 0, 4);
  encoder->endEncoding();
  buffer->commit();
  buffer->waitUntilCompleted();

  const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 8; ++x) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      float got[4];
      destination->getBytes(got, 16, MTLRegionMake2D(x, y, 1, 1), 0);
      // Inside the viewport, pixel (3, 1) must equal source texel (0, 0), which shows that the
      // first texture row lands at the top.
      bool inside = x >= 3 && x < 7 && y >= 1 && y < 3;
      if (!inside) {
        EXPECT_EQ(0, std::memcmp(got, orange, 16));
        continue;
      }
      float want[4];
      source->getBytes(want, 16, MTLRegionMake2D(x - 3, y - 1, 1, 1), 0);
      EXPECT_EQ(0, std::memcmp(got, want, 16));
    }
  }
}

// A mesh of triangles with jittered, shared vertices: with the top-left rule every pixel
// centre of the covered area is drawn exactly once, none twice or left out.
TEST(RenderPass, SharedEdgesCoverEachPixelOnce) {
  auto device = MTLCreateSystemDefaultDevice();
  auto library = testing::testShaders(*device);
  ASSERT_TRUE(library);
  RenderPipelineDescriptor descriptor;
  descriptor.vertexFunction = library->newFunctionWithName("positionVertex");
  descriptor.fragmentFunction = library->newFunctionWithName("countFragment");
  // R32Float lets countFragment add 1.0 per covered pixel, so each pixel ends holding its draw
  // count.
  descriptor.colorAttachments[0].pixelFormat = PixelFormat::R32Float;
  auto pipeline = device->newRenderPipelineStateWithDescriptor(descriptor, nullptr);
  ASSERT_TRUE(pipeline);

  constexpr int kCells = 6;
  // 37 pixels over 6 cells puts cell edges at fractional pixel positions, and with the jitter
  // edges cross pixel centres at many slopes.
  constexpr std::size_t kSize = 37;
  // Grid points in clip space; the inner ones jittered, some onto exact pixel centres.
  std::mt19937 random(7);
  // At most 0.12 in clip space is under half a cell (2/6 / 2 ≈ 0.167), so neighbouring points
  // never cross and no triangle folds over.
  std::uniform_real_distribution<float> jitter(-0.12f, 0.12f);
  float grid[kCells + 1][kCells + 1][2];
  for (int j = 0; j <= kCells; ++j) {
    for (int i = 0; i <= kCells; ++i) {
      // Border points stay fixed, so the mesh covers the whole clip square and with it every pixel
      // of the target.
      bool inner = i > 0 && i < kCells && j > 0 && j < kCells;
      float x = -1.0f + 2.0f * i / kCells + (inner ? jitter(random) : 0.0f);
      float y = -1.0f + 2.0f * j / kCells + (inner ? jitter(random) : 0.0f);
      if (inner && (i + j) % 3 == 0) {  // onto a pixel centre: x = (p + 0.5) / 37 * 2 - 1
        // For example x = 0.05 gives 1.05 * 18.5 - 0.5 = 18.925, rounded to 19, so x becomes 19.5
        // * 2 / 37 - 1 ≈ 0.054, exactly on pixel 19's centre; only x is snapped.
        x = (std::round((x + 1.0f) * kSize / 2.0f - 0.5f) + 0.5f) * 2.0f / kSize - 1.0f;
      }
      grid[j][i][0] = x;
      grid[j][i][1] = y;
    }
  }
  std::vector<float> triangles;
  auto add = [&](int i, int j) {
    triangles.push_back(grid[j][i][0]);
    triangles.push_back(grid[j][i][1]);
  };
  for (int j = 0; j < kCells; ++j) {
    for (int i = 0; i < kCells; ++i) {
      // Each cell is split along its diagonal from (i, j) to (i + 1, j + 1), so every inner edge
      // is shared by exactly two triangles.
      add(i, j), add(i + 1, j), add(i + 1, j + 1);
      add(i, j), add(i + 1, j + 1), add(i, j + 1);
    }
  }
  auto target = makeTexture(*device, PixelFormat::R32Float, kSize, kSize);
  auto buffer = device->newCommandQueue()->commandBuffer();
  RenderPassDescriptor pass;
  pass.colorAttachments[0].texture = target;
  pass.colorAttachments[0].loadAction = LoadAction::Clear;
  auto encoder = buffer->renderCommandEncoderWithDescriptor(pass);
  encoder->setRenderPipelineState(pipeline);
  encoder->setVertexBytes(triangles.data(), triangles.size() * sizeof(float), 0);
  // 36 cells times 6 vertices gives 216 vertices, two floats each.
  encoder->drawPrimitives(PrimitiveType::Triangle, 0, triangles.size() / 2);
  encoder->endEncoding();
  buffer->commit();
  buffer->waitUntilCompleted();

  std::vector<float> counts(kSize * kSize);
  // One float per pixel gives a row stride of kSize * 4 bytes.
  target->getBytes(counts.data(), kSize * 4, MTLRegionMake2D(0, 0, kSize, kSize), 0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // A 0 would be a pixel left out and a 2 an edge drawn twice.
    ASSERT_EQ(counts[i], 1.0f) << "pixel " << i % kSize << "," << i / kSize;
  }
}

// Render passes refuse what they cannot draw: no attachment, or a pipeline made for another
// format (the draw is dropped and the clear still happens).
TEST(RenderPass, RefusesMissingAttachmentAndMismatchedPipeline) {
  auto device = MTLCreateSystemDefaultDevice();
  auto buffer = device->newCommandQueue()->commandBuffer();
  // A descriptor with no colour attachment yields no encoder.
  EXPECT_EQ(buffer->renderCommandEncoderWithDescriptor(RenderPassDescriptor{}), nullptr);

  // A pipeline for BGRA8Unorm drawing into RGBA16Float textures is a format mismatch, so only the
  // clear may reach the destination.
  auto pipeline = finalDrawPipeline(*device, PixelFormat::BGRA8Unorm);
  auto source = makeTexture(*device, PixelFormat::RGBA16Float, 3, 3);
  auto destination = makeTexture(*device, PixelFormat::RGBA16Float, 3, 3);
  fillCoded(*source);
  encodeFinalDraw(*buffer, pipeline, source, destination, 3, 3);
  buffer->commit();
  buffer->waitUntilCompleted();
  std::vector<std::uint8_t> orange(8);
  const float clear[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  // The expected clear colour, encoded into the destination's 8-byte half layout.
  storePixelsRGBA32F(PixelFormat::RGBA16Float, clear, orange.data(), 1);
  auto out = pixels(*destination);
  // The check steps 8 bytes per RGBA16Float pixel and requires every one of the 9 pixels to hold
  // the clear value.
  for (std::size_t i = 0; i < out.size(); i += 8) {
    EXPECT_TRUE(std::equal(orange.begin(), orange.end(), out.begin() + i));
  }
}

}  // namespace
}  // namespace metal
