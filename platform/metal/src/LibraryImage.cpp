/*
 * Loads shader library shared objects with dlopen and shares each image among loads of the same
 * path while any holder keeps it alive; an image closes its handle when destroyed.
 */
#include "LibraryImage.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

namespace metal {

namespace {

// Codes of the platform's library error domain.
constexpr std::int64_t kLibraryErrorUnsupported = 1;
constexpr std::int64_t kLibraryErrorFileNotFound = 6;
constexpr const char* kLibraryErrorDomain = "MTLLibraryErrorDomain";

// Guards `loaded`: the images alive by path.
std::mutex loadedLock;
// Weak pointers let an image unload with its last user; expired or empty entries stay and are
// replaced by the next successful load of that path.
std::map<std::string, std::weak_ptr<const LibraryImage>> loaded;

}  // namespace

LibraryImage::~LibraryImage() {
  if (handle) dlclose(handle);
}

std::shared_ptr<const LibraryImage> LibraryImage::load(const std::string& path,
                                                       foundation::Error* error) {
  struct stat info {};
  // Missing paths and non-regular files such as directories fail before dlopen.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    foundation::storeError(
        error, {kLibraryErrorDomain, kLibraryErrorFileNotFound, "Library file not found: " + path});
    return nullptr;
  }
  // Held through dlopen so concurrent loads of one path open it only once.
  std::lock_guard guard(loadedLock);
  if (auto image = loaded[path].lock()) return image;

  auto image = std::make_shared<LibraryImage>();
  image->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!image->handle) {
    const char* reason = dlerror();
    foundation::storeError(error,
                           {kLibraryErrorDomain, kLibraryErrorUnsupported,
                            std::string("Invalid library file: ") + (reason ? reason : path)});
    return nullptr;
  }
  auto entry = reinterpret_cast<abi::LibraryEntryPoint>(
      dlsym(image->handle, abi::kShaderLibraryEntrySymbol));
  // Without the entry symbol the table stays null and is rejected below; that rejection destroys
  // the image, closing its handle.
  image->table = entry ? entry() : nullptr;
  if (!image->table || image->table->abiVersion != abi::kShaderABIVersion ||
      (image->table->functionCount && !image->table->functions)) {
    foundation::storeError(error, {kLibraryErrorDomain, kLibraryErrorUnsupported,
                                   "Not a shader library of this version: " + path});
    return nullptr;
  }
  loaded[path] = image;
  return image;
}

}  // namespace metal
