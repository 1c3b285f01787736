// Tile requests as a hostile host could send them, through the service's dispatcher: image
// tiles whose surfaces are memfds of fuzzed sizes, seals and access modes (or no memfd at all)
// with fuzzed descriptions, one memfd sent under several tiles, in render and rectangle
// requests. The plug-in behind the dispatcher maps, reads and writes every row that each
// accepted surface describes, so a surface accepted with less memory than it claims, one that
// cannot be mapped writable, or a cached mapping that no longer matches its memfd, faults here.
//
// Input, little-endian, read from the front (missing bytes read as zero):
//   u8 request (0 render, 1 render with a state, 2 sourceTileRect, 3 destinationImageRect)
//   u8 number of source tiles (modulo 6)
//   per tile, the destination first:
//     i32 left, bottom, right, top
//     u8 flags: 1 descriptor, 2 description, 4 a pipe in place of a memfd, 8 seal against
//        shrinking, 16 seal the seals, 32 seal against growing, 64 the description is not a
//        dictionary, 128 the previous tile's memfd again
//     u32 bytes of the memfd in the low 24 bits (at most 1 MiB); the top 8 bits are more
//         flags: 1 seal against writing, 2 seal against future writes, 4 send a read-only
//         descriptor of the memfd
//     i64 width, height, bytesPerRow
//     u32 pixel format: 0 to 2 pick 'BGRA', 'RGhA', 'RGfA'; any other value is used as is
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FxServiceDispatcher.h"
#include "fxplug/FxRemoteProtocol.h"
#include "fxplug/FxTileableEffect.h"

namespace {

constexpr std::size_t kMaximumMemfdBytes = std::size_t{1} << 20;
#ifdef F_SEAL_FUTURE_WRITE
constexpr unsigned kSealFutureWrite = F_SEAL_FUTURE_WRITE;
#else
constexpr unsigned kSealFutureWrite = 0x0010;  // Linux 5.1; absent from older headers
#endif
constexpr const char* kClassName = "FuzzPlugIn";

// Touches every described row of a tile's surface: the first and last byte of each, read, and
// the last written. A description larger than the mapping, or a surface that cannot be mapped
// writable, faults here.
void touchSurface(const fxplug::FxImageTile& tile) {
  const auto& surface = tile.ioSurface;
  if (!surface) return;
  const auto& d = surface->description();
  const std::size_t rowBytes = std::size_t{d.width} * surface->bytesPerElement();
  if (rowBytes == 0 || rowBytes > d.bytesPerRow ||
      d.bytesPerRow * (d.height - 1) + rowBytes > surface->allocSize())
    std::abort();  // an accepted description must lie within the surface
  // Every reason known for the system to refuse the mapping is checked on arrival.
  auto* base = static_cast<volatile std::uint8_t*>(surface->baseAddress());
  if (!base) std::abort();
  std::uint8_t sum = 0;
  for (std::size_t row = 0; row < d.height; ++row) {
    volatile std::uint8_t* line = base + row * d.bytesPerRow;
    sum = static_cast<std::uint8_t>(sum + line[0] + line[rowBytes - 1]);
    line[rowBytes - 1] = sum;
  }
}

class FuzzPlugIn final : public fxplug::FxTileableEffect {
 public:
  bool addParametersWithError(foundation::Error*) override { return true; }
  bool properties(foundation::Dictionary*, foundation::Error*) override { return true; }
  bool pluginState(foundation::Data*, fxplug::CMTime, fxplug::FxQuality,
                   foundation::Error*) override {
    return true;
  }
  bool destinationImageRect(fxplug::FxRect* rect, const std::vector<fxplug::FxImageTile>& sources,
                            const fxplug::FxImageTile& destination, const fxplug::PluginStateData&,
                            fxplug::CMTime, foundation::Error*) override {
    touchAll(destination, sources);
    *rect = destination.imagePixelBounds;
    return true;
  }
  bool sourceTileRect(fxplug::FxRect* rect, std::uint32_t,
                      const std::vector<fxplug::FxImageTile>& sources,
                      const fxplug::FxRect& tileRect, const fxplug::FxImageTile& destination,
                      const fxplug::PluginStateData&, fxplug::CMTime, foundation::Error*) override {
    touchAll(destination, sources);
    *rect = tileRect;
    return true;
  }
  bool renderDestinationImage(const fxplug::FxImageTile& destination,
                              const std::vector<fxplug::FxImageTile>& sources,
                              const fxplug::PluginStateData&, fxplug::CMTime,
                              foundation::Error*) override {
    touchAll(destination, sources);
    return true;
  }

 private:
  static void touchAll(const fxplug::FxImageTile& destination,
                       const std::vector<fxplug::FxImageTile>& sources) {
    touchSurface(destination);
    for (const auto& source : sources) touchSurface(source);
  }
};

const fxplug::PlugInClassRegistration kRegistration{
    kClassName,
    [](std::shared_ptr<fxplug::PROAPIAccessing>) { return std::make_unique<FuzzPlugIn>(); }};

// Reads fixed-width fields from the front of the input; zeros once it runs out.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  template <class T>
  T next() {
    std::uint8_t bytes[sizeof(T)] = {};
    const std::size_t n = std::min(sizeof(T), size_ - offset_);
    if (n) std::memcpy(bytes, data_ + offset_, n);
    offset_ += n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

// The descriptor a tile's flags and the top byte of its memfd size ask for, or an invalid one.
xpc::UniqueFd makeDescriptor(std::uint8_t flags, std::uint32_t bytes) {
  if (flags & 4) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    ::close(fds[1]);
    return xpc::UniqueFd(fds[0]);
  }
  const auto more = static_cast<std::uint8_t>(bytes >> 24);
  xpc::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() ||
      ::ftruncate(fd.get(), static_cast<off_t>((bytes & 0xFFFFFF) % (kMaximumMemfdBytes + 1))))
    return {};
  unsigned seals = 0;
  if (flags & 8) seals |= F_SEAL_SHRINK;
  if (flags & 32) seals |= F_SEAL_GROW;
  if (more & 1) seals |= F_SEAL_WRITE;
  if (more & 2) seals |= kSealFutureWrite;
  if (flags & 16) seals |= F_SEAL_SEAL;  // last: no seal can be added after it
  if (seals) ::fcntl(fd.get(), F_ADD_SEALS, seals);
  if (more & 4) {
    // Another open file of the same memfd, without write access; the seals are the memfd's.
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    return xpc::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  return fd;
}

xpc::Object readTile(Reader& in, std::optional<xpc::FileDescriptor>& previous) {
  fxplug::FxRect rect;
  rect.left = in.next<std::int32_t>();
  rect.bottom = in.next<std::int32_t>();
  rect.right = in.next<std::int32_t>();
  rect.top = in.next<std::int32_t>();
  const auto flags = in.next<std::uint8_t>();
  const auto bytes = in.next<std::uint32_t>();
  const auto width = in.next<std::int64_t>();
  const auto height = in.next<std::int64_t>();
  const auto bytesPerRow = in.next<std::int64_t>();
  auto format = in.next<std::uint32_t>();
  constexpr iosurface::OSType kFormats[] = {iosurface::kPixelFormat32BGRA,
                                            iosurface::kPixelFormat64RGBAHalf,
                                            iosurface::kPixelFormat128RGBAFloat};
  if (format < 3) format = kFormats[format];

  xpc::Dictionary tile{{"imagePixelBounds", fxplug::encodeRect(rect)},
                       {"tilePixelBounds", fxplug::encodeRect(rect)},
                       {"deviceRegistryID", std::int64_t{1}}};
  if (flags & 1) {
    if (!(flags & 128) || !previous) previous = xpc::FileDescriptor(makeDescriptor(flags, bytes));
    if (previous->get() >= 0) tile.emplace(fxplug::kSurfaceKey, *previous);
  }
  if (flags & 2) {
    if (flags & 64) {
      tile.emplace(fxplug::kSurfaceDescriptionKey, width);
    } else {
      tile.emplace(fxplug::kSurfaceDescriptionKey,
                   xpc::Dictionary{{"width", width},
                                   {"height", height},
                                   {"bytesPerRow", bytesPerRow},
                                   {"pixelFormat", static_cast<std::int64_t>(format)}});
    }
  }
  return tile;
}

fxplug::FxServiceDispatcher& dispatcher() {
  static auto* made = [] {
    auto* d = new fxplug::FxServiceDispatcher({kClassName});
    auto created = d->dispatch({{fxplug::kRequestKey, fxplug::kCreateInstanceRequest},
                                {fxplug::kClassNameKey, kClassName}});
    if (!created || xpc::dictionaryGetInt64(*created, fxplug::kInstanceKey) != 1) std::abort();
    return d;
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const auto kind = in.next<std::uint8_t>() % 4;
  const auto sources = in.next<std::uint8_t>() % 6;
  std::optional<xpc::FileDescriptor> previous;
  xpc::Object destination = readTile(in, previous);
  xpc::Array sourceTiles;
  for (int i = 0; i < sources; ++i) sourceTiles.push_back(readTile(in, previous));

  const char* names[] = {fxplug::kRenderRequest, fxplug::kRenderRequest,
                         fxplug::kSourceTileRectRequest, fxplug::kDestinationImageRectRequest};
  xpc::Dictionary request{{fxplug::kRequestKey, names[kind]},
                          {fxplug::kInstanceKey, std::int64_t{1}},
                          {fxplug::kTimeKey, fxplug::encodeTime(fxplug::CMTimeMake(1, 24))},
                          {fxplug::kDestinationImageKey, std::move(destination)},
                          {fxplug::kSourceImagesKey, std::move(sourceTiles)}};
  if (kind == 1) request.emplace(fxplug::kPluginStateKey, xpc::Data(288, 0));
  if (kind == 2) {
    request.emplace(fxplug::kSourceImageIndexKey, std::int64_t{0});
    request.emplace(fxplug::kDestinationTileRectKey, fxplug::encodeRect({0, 0, 16, 16}));
  }
  (void)dispatcher().dispatch(request);
  return 0;
}
