/*
 * Tests of the device layer: which devices are listed and which one is the default, how
 * frame-sized texture memory is kept on release and handed to the next texture, injected faults
 * for queues, textures and pipelines, textures per format and over surfaces, libraries found
 * through the bundle, and which render pipelines build. The fixture resets the device list after
 * every test, so a list set in one test never reaches the next. Most tests take the default device
 * and build on the helpers of MetalTestSupport.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "MetalTestSupport.h"
#include "ShaderTypes.h"
#include "foundation/Bundle.h"
#include "iosurface/IOSurface.h"

namespace metal {
namespace {

// Fixture whose TearDown puts the device list back, undoing any setDevicesForTesting made by the
// test.
class DeviceTest : public ::testing::Test {
 protected:
  void TearDown() override { resetDevicesForTesting(); }
};

// Without configuration exactly one device is listed, with kDefaultRegistryID; the default device
// and a second listing give back that same object, since shared pointers compare by identity.
TEST_F(DeviceTest, DefaultIsOneStableDevice) {
  auto all = MTLCopyAllDevices();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->registryID(), kDefaultRegistryID);
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), all[0]);
  EXPECT_EQ(MTLCopyAllDevices()[0], all[0]);
}

TEST_F(DeviceTest, ConfiguredDevicesKeepTheirOrderAndNoneGivesNull) {
  // A repeated registry ID stays a separate entry and the given order is kept; the default is the
  // first entry, not the lowest ID.
  setDevicesForTesting({{7, "seven"}, {3, "three"}, {7, "seven again"}});
  auto all = MTLCopyAllDevices();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->registryID(), 7u);
  EXPECT_EQ(all[1]->registryID(), 3u);
  EXPECT_EQ(all[2]->name(), "seven again");
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), all[0]);
  // An empty list leaves nothing to list, and the default device then becomes null.
  setDevicesForTesting({});
  EXPECT_TRUE(MTLCopyAllDevices().empty());
  EXPECT_EQ(MTLCreateSystemDefaultDevice(), nullptr);
}

// A frame-sized texture's memory, once released, goes to the next texture of that size,
// cleared; released in turn, the kept memory is unmapped, and textures made after that read
// zero and are kept again as before.
TEST_F(DeviceTest, KeptTextureMemoryIsReusedClearedAndCanBeReleased) {
  auto device = MTLCreateSystemDefaultDevice();
  // Starting with nothing kept makes the counts below measure only this test's block.
  releaseKeptTextureMemory();
  ASSERT_EQ(keptTextureMemory(), 0u);
  constexpr std::size_t kSide = 1024;  // RGBA8: 4 MiB, more than the heap serves
  auto make = [&] { return testing::makeTexture(*device, PixelFormat::RGBA8Unorm, kSide, kSide); };
  auto allZero = [](const Texture& texture) {
    const std::uint8_t* bytes = texture.contents();
    const std::size_t size = texture.bytesPerRow() * texture.height();
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
  };
  // The second round checks that after releaseKeptTextureMemory new textures still read zero and
  // their memory is kept again on release, as in the first round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first" : "after the kept memory was released");
    auto first = make();
    ASSERT_TRUE(first);
    EXPECT_TRUE(allZero(*first));
    const std::size_t size = first->bytesPerRow() * kSide;
    // Dirtying the block makes the zero check on the reused texture meaningful: the kept block
    // must be cleared when handed out, not just handed back.
    std::memset(first->contents(), 0xab, size);
    const std::uint8_t* memory = first->contents();
    first.reset();
    // The whole block is kept, bytesPerRow times 1024 rows, at least 1024 x 1024 x 4 bytes.
    EXPECT_EQ(keptTextureMemory(), size);

    auto second = make();
    ASSERT_TRUE(second);
    // Same address proves the kept block was reused; the kept count falls to zero because the
    // block is in use again.
    EXPECT_EQ(second->contents(), memory) << "the kept block";
    EXPECT_EQ(keptTextureMemory(), 0u);
    EXPECT_TRUE(allZero(*second));
    std::memset(second->contents(), 0xcd, size);
    second.reset();
    EXPECT_EQ(keptTextureMemory(), size);

    releaseKeptTextureMemory();
    EXPECT_EQ(keptTextureMemory(), 0u);
  }
}

TEST_F(DeviceTest, InjectedFaults) {
  auto device = MTLCreateSystemDefaultDevice();
  // Two queues succeed and the third fails once the count is used up.
  device->setFaultsForTesting({.commandQueuesLeft = 2});
  EXPECT_TRUE(device->newCommandQueue());
  EXPECT_TRUE(device->newCommandQueue());
  EXPECT_FALSE(device->newCommandQueue());

  // Each call replaces the earlier settings: with only failTextures set, queues are made again
  // while textures fail.
  device->setFaultsForTesting({.failTextures = true});
  EXPECT_TRUE(device->newCommandQueue());
  EXPECT_FALSE(testing::makeTexture(*device, PixelFormat::BGRA8Unorm, 4, 4));

  device->setFaultsForTesting({.failPipelines = true});
  // The error is passed only to the compute pipeline call; its filled domain shows the fault is
  // reported, not merely a null result.
  foundation::Error error;
  EXPECT_FALSE(testing::finalDrawPipeline(*device, PixelFormat::BGRA8Unorm));
  auto library = testing::testShaders(*device);
  EXPECT_FALSE(device->newComputePipelineStateWithFunction(
      library->newFunctionWithName("emptyKernel"), &error));
  EXPECT_FALSE(error.domain.empty());

  // An empty fault set turns every injected fault off, so the same pipeline now builds.
  device->setFaultsForTesting({});
  EXPECT_TRUE(testing::finalDrawPipeline(*device, PixelFormat::BGRA8Unorm));
}

TEST_F(DeviceTest, TexturesOfEachFormat) {
  auto device = MTLCreateSystemDefaultDevice();
  // Each pair is a format and its bytes per pixel; a 5-wide texture has no row padding, e.g.
  // RGBA16Float gives 5 x 8 = 40 bytes per row.
  for (auto [format, size] : {std::pair{PixelFormat::BGRA8Unorm, 4u},
                              {PixelFormat::RGBA16Float, 8u},
                              {PixelFormat::RGBA32Float, 16u}}) {
    auto descriptor = TextureDescriptor::texture2DDescriptor(format, 5, 3, false);
    descriptor.usage = TextureUsage::ShaderRead | TextureUsage::ShaderWrite;
    descriptor.storageMode = StorageMode::Private;
    auto texture = device->newTextureWithDescriptor(descriptor);
    ASSERT_TRUE(texture);
    EXPECT_EQ(texture->pixelFormat(), format);
    EXPECT_EQ(texture->width(), 5u);
    EXPECT_EQ(texture->height(), 3u);
    EXPECT_EQ(texture->bytesPerRow(), 5u * size);
    EXPECT_EQ(texture->usage(), TextureUsage::ShaderRead | TextureUsage::ShaderWrite);
    EXPECT_EQ(texture->storageMode(), StorageMode::Private);
    EXPECT_EQ(texture->device(), device);
  }
  // An invalid format, a zero width and a height of 100000 rows each give null.
  EXPECT_FALSE(testing::makeTexture(*device, PixelFormat::Invalid, 4, 4));
  EXPECT_FALSE(testing::makeTexture(*device, PixelFormat::BGRA8Unorm, 0, 4));
  EXPECT_FALSE(testing::makeTexture(*device, PixelFormat::BGRA8Unorm, 4, 100000));
}

// A texture over a surface reads and writes the surface's own memory, row by row.
TEST_F(DeviceTest, SurfaceTexturesViewTheSurface) {
  auto device = MTLCreateSystemDefaultDevice();
  // A 3x2 surface of half-float RGBA appears as RGBA16Float and the texture shares the surface's
  // row stride.
  auto surface = iosurface::IOSurface::create(3, 2, iosurface::kPixelFormat64RGBAHalf);
  auto texture = device->newTextureWithIOSurface(surface);
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->pixelFormat(), PixelFormat::RGBA16Float);
  EXPECT_EQ(texture->bytesPerRow(), surface->bytesPerRow());
  EXPECT_EQ(texture->iosurface(), surface);
  const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Pixel (2,1) lies one surface row plus 2 x 8 = 16 bytes into the surface memory, which is where
  // the bytes must land.
  texture->replaceRegion(MTLRegionMake2D(2, 1, 1, 1), 0, bytes, 8);
  EXPECT_EQ(0, std::memcmp(
                   static_cast<std::uint8_t*>(surface->baseAddress()) + surface->bytesPerRow() + 16,
                   bytes, 8));

  // A descriptor over a surface must match its format and fit in it: BGRA8 mismatches, and 4 wide
  // exceeds the 3-wide surface.
  auto wrongFormat = TextureDescriptor::texture2DDescriptor(PixelFormat::BGRA8Unorm, 3, 2, false);
  EXPECT_FALSE(device->newTextureWithDescriptor(wrongFormat, surface, 0));
  auto tooLarge = TextureDescriptor::texture2DDescriptor(PixelFormat::RGBA16Float, 4, 2, false);
  EXPECT_FALSE(device->newTextureWithDescriptor(tooLarge, surface, 0));
  EXPECT_FALSE(device->newTextureWithIOSurface(nullptr));
}

TEST_F(DeviceTest, LibrariesComeFromTheBundle) {
  auto device = MTLCreateSystemDefaultDevice();
  auto library = testing::bundleShaders(*device);
  ASSERT_TRUE(library);
  EXPECT_TRUE(library->newFunctionWithName("fragmentShader"));
  auto vertex = library->newFunctionWithName(kFinalDrawVertexFunctionName);
  ASSERT_TRUE(vertex);
  EXPECT_EQ(vertex->functionType(), abi::FunctionType::Vertex);
  EXPECT_FALSE(library->newFunctionWithName("noSuchFunction"));

  // newDefaultLibrary looks in the main bundle: the test bundle yields a library, a bundle with an
  // empty Resources folder yields null; the path is then set to the empty string.
  foundation::Bundle::setMainBundlePathForTesting(MATTORA_TEST_BUNDLE);
  EXPECT_TRUE(device->newDefaultLibrary());
  auto empty = std::filesystem::temp_directory_path() / "MetalEmpty.xpc";
  std::filesystem::create_directories(empty / "Contents" / "Resources");
  foundation::Bundle::setMainBundlePathForTesting(empty.string());
  EXPECT_FALSE(device->newDefaultLibrary());
  foundation::Bundle::setMainBundlePathForTesting("");

  foundation::Error error;
  // A missing library file fails with the MTLLibraryErrorDomain error domain.
  EXPECT_FALSE(device->newLibraryWithFile((empty / "missing.metallib").string(), &error));
  EXPECT_EQ(error.domain, "MTLLibraryErrorDomain");
}

TEST_F(DeviceTest, RenderPipelineNeedsBothFunctionsAndAFormat) {
  auto device = MTLCreateSystemDefaultDevice();
  auto library = testing::bundleShaders(*device);
  auto vertex = library->newFunctionWithName(kFinalDrawVertexFunctionName);
  auto fragment = library->newFunctionWithName("fragmentShader");
  // Each case says whether the pipeline should build; swapping vertex and fragment shows the
  // functions' types are checked, not just their presence.
  struct Case {
    std::shared_ptr<Function> vertex, fragment;
    PixelFormat format;
    bool builds;
  } cases[] = {{vertex, fragment, PixelFormat::RGBA16Float, true},
               {nullptr, fragment, PixelFormat::RGBA16Float, false},
               {vertex, nullptr, PixelFormat::RGBA16Float, false},
               {fragment, vertex, PixelFormat::RGBA16Float, false},
               {vertex, fragment, PixelFormat::Invalid, false}};
  for (const auto& c : cases) {
    RenderPipelineDescriptor descriptor;
    descriptor.label = "MetalBrightness";
    descriptor.vertexFunction = c.vertex;
    descriptor.fragmentFunction = c.fragment;
    descriptor.colorAttachments[0].pixelFormat = c.format;
    foundation::Error error;
    auto pipeline = device->newRenderPipelineStateWithDescriptor(descriptor, &error);
    EXPECT_EQ(pipeline != nullptr, c.builds);
    // A failure always fills the error domain, and a success leaves it empty.
    EXPECT_EQ(error.domain.empty(), c.builds);
    if (pipeline) {
      EXPECT_EQ(pipeline->label(), "MetalBrightness");
    }
  }
  // A fragment function cannot make a compute pipeline, and a null error pointer is accepted.
  EXPECT_FALSE(device->newComputePipelineStateWithFunction(fragment, nullptr));
}

}  // namespace
}  // namespace metal
