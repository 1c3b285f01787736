#include "RenderPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "host/ImageFile.h"

namespace host::cli {

namespace fs = std::filesystem;

namespace {

using Identity = std::pair<dev_t, ino_t>;

// The file `path` names, symbolic links followed; none when it cannot be reached.
std::optional<Identity> fileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return Identity{info.st_dev, info.st_ino};
}

// Whether writing `a` and writing `b` reach the same file: the same file where either exists,
// else the same place once links are followed.
bool samePlace(const std::string& a, const std::string& b) {
  const auto first = fileIdentity(a), second = fileIdentity(b);
  if (first || second) return first == second;
  std::error_code ec;
  const auto placeA = fs::weakly_canonical(fs::absolute(replacedFile(a), ec), ec);
  const auto placeB = fs::weakly_canonical(fs::absolute(replacedFile(b), ec), ec);
  return !ec && placeA == placeB;
}

// The folder that holds the file `path`: "." for a bare name.
std::string folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// The folder the frames go to: OUT for a sequence, the one that holds OUT for a file.
std::string outputFolderOf(const Frames& frames) { return folderOf(frames.front().second); }

Refusal cannot(const std::string& what, const std::string& path, const std::string& why) {
  return {1, what + " " + path + ": " + why};
}

// Every frame of the folder IN, in name order.
Outcome<Frames> listSequence(const RenderOptions& options) {
  std::error_code ec;
  std::vector<fs::path> inputs;
  fs::directory_iterator entries(options.input, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    const fs::path& path = entries->path();
    if (!isFrameName(path.filename().string())) continue;
    std::error_code typeError;
    if (entries->is_regular_file(typeError)) inputs.push_back(path);
    if (typeError) return cannot("cannot read", path.string(), typeError.message());
  }
  if (ec) return cannot("cannot list", options.input, ec.message());
  if (inputs.empty()) return Refusal{1, "no .png frames in " + options.input};
  std::sort(inputs.begin(), inputs.end());
  Frames frames;
  for (const auto& input : inputs)
    frames.emplace_back(input.string(), (fs::path(options.output) / input.filename()).string());
  return frames;
}

}  // namespace

bool isFrameName(std::string_view fileName) {
  constexpr std::string_view kExtension = ".png";
  if (fileName.size() <= kExtension.size() || fileName.front() == '.') return false;
  auto extension = fileName.substr(fileName.size() - kExtension.size());
  return std::equal(extension.begin(), extension.end(), kExtension.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

std::string defaultLogPath(const std::string& output) {
  std::error_code ec;
  auto absolute = fs::absolute(output, ec);
  if (!absolute.has_filename()) absolute = absolute.parent_path();  // "frames/"
  return (absolute.parent_path() / "mattora-render.log").string();
}

namespace {

// makeFolders, or with `make` false the same walk that makes nothing: it stops, content, at
// the first folder that is missing.
Outcome<void> walkFolders(const std::string& path, bool make) {
  std::vector<fs::path> folders;  // each folder of `path` from the top, `path` itself last
  fs::path prefix;
  for (const auto& component : fs::path(path)) {
    prefix /= component;
    if (!component.empty() && component != prefix.root_path()) folders.push_back(prefix);
  }
  for (const auto& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      if (errno != ENOENT) return Refusal{1, std::strerror(errno)};
      if (!make) return {};
      if (::mkdir(folder.c_str(), 0777) == 0) continue;
      if (errno != EEXIST || ::stat(folder.c_str(), &info) != 0)
        return Refusal{1, std::strerror(errno)};
    }
    if (!S_ISDIR(info.st_mode))
      return Refusal{1, &folder == &folders.back() ? std::string("a file of that name exists")
                                                   : std::string(std::strerror(ENOTDIR))};
  }
  return {};
}

}  // namespace

Outcome<void> makeFolders(const std::string& path) { return walkFolders(path, true); }

Outcome<void> checkFileCanBeMadeIn(const std::string& folder) {
  std::string name = (fs::path(folder) / ".mattora-host-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Refusal{1, std::strerror(errno)};
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

Outcome<Frames> listFrames(const RenderOptions& options) {
  struct stat in {};
  if (::stat(options.input.c_str(), &in) != 0)
    return cannot("cannot read", options.input, std::strerror(errno));
  const bool sequence = S_ISDIR(in.st_mode);
  if (!sequence && ::access(options.input.c_str(), R_OK) != 0)
    return cannot("cannot read", options.input, std::strerror(errno));
  if (!sequence && !fs::path(options.output).has_filename())
    return cannot("cannot write", options.output, "it names a folder, and IN is a single frame");
  Outcome<Frames> frames =
      sequence ? listSequence(options) : Frames{{options.input, options.output}};
  if (!frames) return frames;

  std::set<Identity> inputFiles;
  for (const auto& frame : *frames)
    if (auto identity = fileIdentity(frame.first)) inputFiles.insert(*identity);
  if (sequence && fileIdentity(options.output) == Identity{in.st_dev, in.st_ino})
    return Refusal{2,
                   "OUT " + options.output + " is the folder IN; the frames would be overwritten."};
  for (const auto& [input, output] : *frames) {
    if (auto identity = fileIdentity(output); identity && inputFiles.count(*identity))
      return Refusal{2, "OUT " + output + " is an input frame; it would be overwritten."};
    if (!options.logPath.empty() && samePlace(options.logPath, output))
      return Refusal{2, "the log " + options.logPath + " is the output " + output +
                            "; the frame would replace it."};
  }
  if (!options.logPath.empty())
    if (auto identity = fileIdentity(options.logPath); identity && inputFiles.count(*identity))
      return Refusal{2, "the log " + options.logPath + " is an input frame; it would be damaged."};

  // The folder the frames go to, made later: refused now if it could not be.
  if (auto folder = walkFolders(outputFolderOf(*frames), false); !folder)
    return cannot("cannot make the folder", outputFolderOf(*frames), folder.error().message);
  for (const auto& [input, output] : *frames) {
    // A finished frame replaces OUT by renaming over it: that must never take the place of a
    // device, a folder or anything else that is not a plain file.
    struct stat info {};
    if (::stat(output.c_str(), &info) != 0) {
      if (errno != ENOENT) return cannot("cannot write", output, std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
      return cannot("cannot write", output, "not a regular file");
    }
  }
  return frames;
}

Outcome<void> prepareOutput(const RenderOptions& options, const Frames& frames) {
  const std::string outputFolder = outputFolderOf(frames);
  if (auto made = makeFolders(outputFolder); !made)
    return cannot("cannot make the folder", outputFolder, made.error().message);
  // Each frame is written to a new file beside its OUT and renamed over it.
  const std::string written = frames.size() > 1 ? outputFolder : options.output;
  if (auto writable = checkFileCanBeMadeIn(outputFolder); !writable)
    return cannot("cannot write", written, writable.error().message);
  // A name the folder does not take would fail only once its frame is keyed.
  const long limit = ::pathconf(outputFolder.c_str(), _PC_NAME_MAX);
  for (const auto& frame : frames)
    if (limit > 0 && fs::path(frame.second).filename().string().size() > std::size_t(limit))
      return cannot("cannot write", frame.second, std::strerror(ENAMETOOLONG));
  return {};
}

}  // namespace host::cli
