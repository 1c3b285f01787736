#include "iosurface/IOSurface.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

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

// A peer's descriptor is accepted only when it is sealed against shrinking and large enough
// for a well-formed description.
TEST(IOSurface, RefusesDescriptorsThatCouldFaultTheReader) {
  auto surface = IOSurface::create(4, 4, kPixelFormat64RGBAHalf);
  SurfaceDescription good = surface->description();
  SurfaceDescription taller = good;
  taller.height = 5;
  SurfaceDescription shortRows = good;
  shortRows.bytesPerRow = 31;
  SurfaceDescription unknown = good;
  unknown.pixelFormat = 0x12345678;
  SurfaceDescription huge = good;
  huge.bytesPerRow = SIZE_MAX / 2;
  for (const auto& d : {taller, shortRows, unknown, huge}) {
    EXPECT_FALSE(IOSurface::lookupFromFileDescriptor(surface->fileDescriptor(), d));
  }
  EXPECT_FALSE(IOSurface::lookupFromFileDescriptor(-1, good));

  int unsealed = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(unsealed, 0);
  ASSERT_EQ(ftruncate(unsealed, 4096), 0);
  EXPECT_FALSE(IOSurface::lookupFromFileDescriptor(unsealed, good));
  close(unsealed);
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
