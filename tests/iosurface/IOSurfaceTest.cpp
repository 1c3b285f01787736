#include "iosurface/IOSurface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "SurfaceTestSupport.h"

namespace iosurface {
namespace {

TEST(IOSurface, CreatesZeroedSurfacesWithAlignedRows) {
  struct Case {
    OSType format;
    std::uint32_t width;
    std::size_t element;
    std::size_t rowBytes;
  } cases[] = {{kPixelFormat32BGRA, 17, 4, 128},
               {kPixelFormat64RGBAHalf, 8, 8, 64},
               {kPixelFormat128RGBAFloat, 5, 16, 128}};
  for (const auto& c : cases) {
    auto surface = IOSurface::create(c.width, 3, c.format);
    ASSERT_TRUE(surface);
    EXPECT_EQ(surface->width(), c.width);
    EXPECT_EQ(surface->height(), 3u);
    EXPECT_EQ(surface->bytesPerElement(), c.element);
    EXPECT_EQ(surface->bytesPerRow(), c.rowBytes);
    EXPECT_EQ(surface->pixelFormat(), c.format);
    EXPECT_GE(surface->allocSize(), c.rowBytes * 3);
    auto* bytes = static_cast<std::uint8_t*>(surface->baseAddress());
    for (std::size_t i = 0; i < c.rowBytes * 3; ++i) ASSERT_EQ(bytes[i], 0);
  }
  EXPECT_FALSE(IOSurface::create(0, 3, kPixelFormat32BGRA));
  EXPECT_FALSE(IOSurface::create(3, 3, 0x41424344));
  EXPECT_FALSE(IOSurface::create(4, 3, kPixelFormat32BGRA, 15));  // row shorter than width
  EXPECT_TRUE(IOSurface::create(4, 3, kPixelFormat32BGRA, 16));
}

TEST(IOSurface, DescriptorMapsTheSameMemory) {
  auto surface = IOSurface::create(4, 4, kPixelFormat32BGRA);
  auto view =
      IOSurface::lookupFromFileDescriptor(surface->fileDescriptor(), surface->description());
  ASSERT_TRUE(view);
  EXPECT_NE(view->fileDescriptor(), surface->fileDescriptor());  // its own duplicate
  EXPECT_EQ(view->description(), surface->description());
  static_cast<std::uint8_t*>(surface->baseAddress())[5] = 42;
  EXPECT_EQ(static_cast<std::uint8_t*>(view->baseAddress())[5], 42);
  surface.reset();  // the view keeps the memory
  EXPECT_EQ(static_cast<std::uint8_t*>(view->baseAddress())[5], 42);
}

// A peer's surface is checked at once but mapped only when its pixels are first asked for, so
// surfaces a request carries but never reads cost no memory.
TEST(IOSurface, LooksUpAtOnceButMapsOnFirstUse) {
  constexpr std::uint32_t kSide = 8192;  // 256 MiB of BGRA
  int fd = sparseSurfaceMemory(std::size_t{kSide} * kSide * 4);
  ASSERT_GE(fd, 0);
  auto surface =
      IOSurface::lookupFromFileDescriptor(fd, {kSide, kSide, kSide * 4, kPixelFormat32BGRA});
  ASSERT_TRUE(surface);
  EXPECT_EQ(mappingsOf(fd), 0);
  void* base = surface->baseAddress();
  ASSERT_TRUE(base);
  EXPECT_EQ(surface->baseAddress(), base) << "mapped once";
  EXPECT_EQ(mappingsOf(fd), 1);
  surface.reset();
  EXPECT_EQ(mappingsOf(fd), 0);
  close(fd);
}

// A sealed memfd of `size` bytes, open for reading and writing, with `extraSeals` added
// before the seals are sealed; -1 when the system refuses.
int sealedMemory(std::size_t size, unsigned extraSeals = 0) {
  int fd = memfd_create("peer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL | extraSeals) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A new descriptor of the same memfd opened read-only, as a peer could send it.
int reopenedReadOnly(int fd) {
  return open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
}

// A peer's descriptor is accepted only when it is a memfd sealed against shrinking, open for
// reading and writing and not sealed against writing (every surface is mapped writable, on
// first use), and large enough for a well-formed description; a refusal names what failed.
TEST(IOSurface, RefusesDescriptorsThatCouldFaultTheReaderOrCannotBeWritten) {
  const SurfaceDescription good{4, 4, 32, kPixelFormat64RGBAHalf};
  SurfaceDescription taller = good;
  taller.height = 5;
  SurfaceDescription shortRows = good;
  shortRows.bytesPerRow = 31;
  SurfaceDescription unknown = good;
  unknown.pixelFormat = 0x12345678;
  SurfaceDescription huge = good;
  huge.bytesPerRow = SIZE_MAX / 2;

  const int sealed = sealedMemory(128);
  const int writeSealed = sealedMemory(128, F_SEAL_WRITE);
  const int futureWriteSealed = sealedMemory(128, F_SEAL_FUTURE_WRITE);
  const int readOnly = reopenedReadOnly(sealed);
  int unsealed = memfd_create("plain", MFD_CLOEXEC);
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  for (int fd : {sealed, writeSealed, futureWriteSealed, readOnly, unsealed}) ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(unsealed, 4096), 0);

  struct Case {
    const char* what;
    int fd;
    SurfaceDescription description;
    std::optional<DescriptorFault> fault;
  } cases[] = {
      {"a good memfd", sealed, good, std::nullopt},
      {"taller than the memory", sealed, taller, DescriptorFault::TooSmall},
      {"rows shorter than the width", sealed, shortRows, DescriptorFault::BadDescription},
      {"unknown format", sealed, unknown, DescriptorFault::BadDescription},
      {"overflowing size", sealed, huge, DescriptorFault::BadDescription},
      {"no descriptor", -1, good, DescriptorFault::NotSealedMemory},
      {"unsealed memfd", unsealed, good, DescriptorFault::NotSealedMemory},
      {"a pipe", pipeFds[0], good, DescriptorFault::NotSealedMemory},
      {"sealed against writing", writeSealed, good, DescriptorFault::WriteSealed},
      {"sealed against future writes", futureWriteSealed, good, DescriptorFault::WriteSealed},
      {"read-only descriptor of a good memfd", readOnly, good, DescriptorFault::NotReadWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IOSurface::descriptorFault(c.fd, c.description), c.fault);
    auto surface = IOSurface::lookupFromFileDescriptor(c.fd, c.description);
    EXPECT_EQ(surface != nullptr, !c.fault);
    // What is accepted can be mapped and written, so no render fails on it later.
    if (surface) {
      auto* base = static_cast<std::uint8_t*>(surface->baseAddress());
      ASSERT_NE(base, nullptr);
      base[surface->allocSize() - 1] = 7;
    }
  }
  // What is refused for writing is what the system would refuse to map writable.
  for (int fd : {writeSealed, futureWriteSealed, readOnly}) {
    void* mapped = mmap(nullptr, 128, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_EQ(mapped, MAP_FAILED);
    if (mapped != MAP_FAILED) munmap(mapped, 128);
  }
  for (int fd :
       {sealed, writeSealed, futureWriteSealed, readOnly, unsealed, pipeFds[0], pipeFds[1]})
    close(fd);
}

// The host's way: the descriptor crosses a Unix socket (SCM_RIGHTS) to another process, which
// writes pixels that the sender then sees.
// A message of one description with room for one descriptor.
struct DescriptorMessage {
  SurfaceDescription description;
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{&description, sizeof description};
  msghdr header{};
  DescriptorMessage() {
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
  }
};

TEST(IOSurface, SharedWithAnotherProcess) {
  auto surface = IOSurface::create(2, 2, kPixelFormat128RGBAFloat);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DescriptorMessage message;
    if (recvmsg(sockets[1], &message.header, 0) != sizeof message.description) _exit(2);
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    if (!header || header->cmsg_type != SCM_RIGHTS) _exit(4);
    int fd;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    auto received = IOSurface::lookupFromFileDescriptor(fd, message.description);
    close(fd);
    if (!received) _exit(3);
    static_cast<float*>(received->baseAddress())[0] = 0.25f;
    _exit(0);
  }
  DescriptorMessage message;
  message.description = surface->description();
  cmsghdr* header = CMSG_FIRSTHDR(&message.header);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  int fd = surface->fileDescriptor();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ASSERT_EQ(sendmsg(sockets[0], &message.header, 0),
            static_cast<ssize_t>(sizeof message.description));
  int status = 0;
  waitpid(child, &status, 0);
  close(sockets[0]);
  close(sockets[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(static_cast<float*>(surface->baseAddress())[0], 0.25f);
}

}  // namespace
}  // namespace iosurface
