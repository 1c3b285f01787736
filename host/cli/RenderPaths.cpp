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
#include <set>

namespace host::cli {

namespace fs = std::filesystem;

namespace {

// The file `path` names, symbolic links followed; none when it cannot be reached.
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// The folder that holds the file `path`: "." for a bare name.
std::string folderOf(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

bool isFrameName(std::string_view fileName) {
  constexpr std::string_view kExtension = ".png";
  if (fileName.size() <= kExtension.size()) return false;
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

std::optional<std::string> makeFolders(const std::string& path) {
  std::vector<fs::path> folders;  // each folder of `path` from the top, `path` itself last
  fs::path prefix;
  for (const auto& component : fs::path(path)) {
    prefix /= component;
    if (!component.empty() && component != prefix.root_path()) folders.push_back(prefix);
  }
  for (const auto& folder : folders) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
      if (errno != ENOENT) return std::string(std::strerror(errno));
      if (::mkdir(folder.c_str(), 0777) == 0) continue;
      if (errno != EEXIST || ::stat(folder.c_str(), &info) != 0)
        return std::string(std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode))
      return &folder == &folders.back() ? std::string("a file of that name exists")
                                        : std::string(std::strerror(ENOTDIR));
  }
  return std::nullopt;
}

std::optional<std::string> whyNoFileCanBeMadeIn(const std::string& folder) {
  std::string name = (fs::path(folder) / ".mattora-host-XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  ::unlink(name.c_str());
  return std::nullopt;
}

std::optional<Frames> framesFor(const RenderOptions& options, Refusal* refusal) {
  std::error_code ec;
  Frames frames;
  const bool sequence = fs::is_directory(options.input, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *refusal = {1, "cannot read " + options.input + ": " + ec.message()};
    return std::nullopt;
  }
  if (!sequence) {
    frames.emplace_back(options.input, options.output);
  } else {
    std::vector<fs::path> inputs;
    fs::directory_iterator entries(options.input, ec);
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
      const fs::path& path = entries->path();
      if (!isFrameName(path.filename().string())) continue;
      std::error_code typeError;
      if (entries->is_regular_file(typeError)) inputs.push_back(path);
      if (typeError) {
        *refusal = {1, "cannot read " + path.string() + ": " + typeError.message()};
        return std::nullopt;
      }
    }
    if (ec) {
      *refusal = {1, "cannot list " + options.input + ": " + ec.message()};
      return std::nullopt;
    }
    if (inputs.empty()) {
      *refusal = {1, "no .png frames in " + options.input};
      return std::nullopt;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& input : inputs)
      frames.emplace_back(input.string(), (fs::path(options.output) / input.filename()).string());
  }

  std::set<std::pair<dev_t, ino_t>> inputFiles;
  for (const auto& frame : frames)
    if (auto identity = fileIdentity(frame.first)) inputFiles.insert(*identity);
  const auto folder = sequence ? fileIdentity(options.input) : std::nullopt;
  if (folder && fileIdentity(options.output) == folder) {
    *refusal = {2, "OUT " + options.output + " is the folder IN; the frames would be overwritten."};
    return std::nullopt;
  }
  for (const auto& [input, output] : frames) {
    if (auto identity = fileIdentity(output); identity && inputFiles.count(*identity)) {
      *refusal = {2, "OUT " + output + " is an input frame; it would be overwritten."};
      return std::nullopt;
    }
  }
  if (!options.logPath.empty())
    if (auto identity = fileIdentity(options.logPath); identity && inputFiles.count(*identity)) {
      *refusal = {2, "the log " + options.logPath + " is an input frame; it would be damaged."};
      return std::nullopt;
    }

  // The folder the frames go to, made when missing.
  const std::string outputFolder = sequence ? options.output : folderOf(options.output);
  if (auto why = makeFolders(outputFolder)) {
    *refusal = {1, "cannot make the folder " + outputFolder + ": " + *why};
    return std::nullopt;
  }
  for (const auto& [input, output] : frames) {
    // A finished frame replaces OUT by renaming over it: that must never take the place of a
    // device, a folder or anything else that is not a plain file.
    struct stat info {};
    std::string why;
    if (::stat(output.c_str(), &info) != 0) {
      if (errno != ENOENT) why = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
      why = "not a regular file";
    }
    if (!why.empty()) {
      *refusal = {1, "cannot write " + output + ": " + why};
      return std::nullopt;
    }
  }
  // Each frame is written to a new file beside its OUT and renamed over it.
  if (auto why = whyNoFileCanBeMadeIn(outputFolder)) {
    *refusal = {1, "cannot write " + (sequence ? outputFolder : options.output) + ": " + *why};
    return std::nullopt;
  }
  return frames;
}

}  // namespace host::cli
