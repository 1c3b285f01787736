#include <gtest/gtest.h>

#include <vector>

#include "MetalTestSupport.h"

namespace metal {
namespace {

struct GridCase {
  const char* kernel;
  std::size_t width;
  std::size_t height;
};

class DispatchTest : public ::testing::TestWithParam<GridCase> {};

// With the shape the engine uses (16x16 threads, W div 16 + 1 by H div 16 + 1 groups), every
// pixel of the texture is visited exactly once, whatever the partition and however far the
// grid reaches beyond the texture.
TEST_P(DispatchTest, VisitsEveryPixelOnce) {
  const auto& c = GetParam();
  auto device = MTLCreateSystemDefaultDevice();
  auto pipeline = testing::testKernel(*device, c.kernel);
  ASSERT_TRUE(pipeline);
  auto texture = testing::makeTexture(*device, PixelFormat::R32Float, c.width, c.height);
  testing::runKernel(*device->newCommandQueue(), pipeline, texture);

  std::vector<float> counts(c.width * c.height);
  texture->getBytes(counts.data(), c.width * 4, MTLRegionMake2D(0, 0, c.width, c.height), 0);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    ASSERT_EQ(counts[i], 1.0f) << "pixel " << i % c.width << "," << i / c.width;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PartitionsAndSizes, DispatchTest,
    ::testing::Values(GridCase{"countThreadgroups", 1, 1}, GridCase{"countThreadgroups", 15, 16},
                      GridCase{"countThreadgroups", 1920, 1080},
                      GridCase{"countThreadgroups", 1919, 37}, GridCase{"countRowBands", 16, 15},
                      GridCase{"countRowBands", 333, 97}, GridCase{"countColumnBands", 17, 1},
                      GridCase{"countColumnBands", 96, 250}));

// Bytes are captured at each dispatch: changing the bound value afterwards changes only the
// later dispatches; dispatches of one encoder run in order.
TEST(ComputeEncoder, CapturesBytesPerDispatch) {
  auto device = MTLCreateSystemDefaultDevice();
  auto pipeline = testing::testKernel(*device, "fillWithBytes");
  auto first = testing::makeTexture(*device, PixelFormat::R32Float, 20, 20);
  auto second = testing::makeTexture(*device, PixelFormat::R32Float, 20, 20);

  auto buffer = device->newCommandQueue()->commandBuffer();
  auto encoder = buffer->computeCommandEncoder();
  encoder->setComputePipelineState(pipeline);
  float value = 2.5f;
  encoder->setTexture(first, 0);
  encoder->setBytes(&value, sizeof value, 0);
  encoder->dispatchThreadgroups(MTLSizeMake(2, 2, 1), MTLSizeMake(16, 16, 1));
  value = 7.0f;
  encoder->setBytes(&value, sizeof value, 0);
  encoder->dispatchThreadgroups(MTLSizeMake(2, 2, 1), MTLSizeMake(16, 16, 1));  // overwrites
  encoder->setTexture(second, 0);
  value = -1.0f;  // not set again: the second texture gets 7
  encoder->dispatchThreadgroups(MTLSizeMake(2, 2, 1), MTLSizeMake(16, 16, 1));
  encoder->endEncoding();
  EXPECT_EQ(buffer->commandDescriptions().size(), 3u);
  EXPECT_EQ(buffer->commandDescriptions()[0], "dispatch fillWithBytes 2x2x1 / 16x16x1");
  buffer->commit();
  buffer->waitUntilCompleted();

  float a = 0, b = 0;
  first->getBytes(&a, 4, MTLRegionMake2D(19, 19, 1, 1), 0);
  second->getBytes(&b, 4, MTLRegionMake2D(0, 0, 1, 1), 0);
  EXPECT_EQ(a, 7.0f);
  EXPECT_EQ(b, 7.0f);
}

TEST(ComputeEncoder, IgnoresDispatchesItCannotRun) {
  auto device = MTLCreateSystemDefaultDevice();
  auto pipeline = testing::testKernel(*device, "countThreadgroups");
  auto buffer = device->newCommandQueue()->commandBuffer();
  auto encoder = buffer->computeCommandEncoder();
  encoder->dispatchThreadgroups(MTLSizeMake(1, 1, 1), MTLSizeMake(16, 16, 1));  // no pipeline
  encoder->setComputePipelineState(pipeline);
  encoder->dispatchThreadgroups(MTLSizeMake(0, 1, 1), MTLSizeMake(16, 16, 1));
  encoder->dispatchThreadgroups(MTLSizeMake(1, 1, 1), MTLSizeMake(64, 64, 1));  // > 1024
  encoder->endEncoding();
  encoder->dispatchThreadgroups(MTLSizeMake(1, 1, 1), MTLSizeMake(16, 16, 1));  // ended
  EXPECT_TRUE(buffer->commandDescriptions().empty());
}

}  // namespace
}  // namespace metal
