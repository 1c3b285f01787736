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

#include "host/ReplacedFile.h"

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

// Where the name `path` leads once the links it names are followed, as far as they lead: the
// name a file made through it would take. For comparing names only; nothing is written by it.
fs::path nameLeadsTo(const std::string& path) {
  fs::path current = path;
  std::error_code ec;
  // As many links as the system follows in one path; a longer chain fails where it is used.
  for (int link = 0; link < 40 && fs::is_symlink(current, ec); ++link) {
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) break;
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return fs::weakly_canonical(fs::absolute(current, ec), ec);
}

// Whether writing `a` and writing `b` reach the same file: the same file where either exists,
// else the same place once links are followed.
bool samePlace(const std::string& a, const std::string& b) {
  const auto first = fileIdentity(a), second = fileIdentity(b);
  if (first || second) return first == second;
  return nameLeadsTo(a) == nameLeadsTo(b);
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

// Whether the input `path` can be opened for reading; a FIFO is opened without waiting for a
// writer.
Outcome<void> checkReadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return cannot("cannot read", path, std::strerror(errno));
  ::close(fd);
  return {};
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
  // A frame that cannot be read would end the render only once the frames before it are keyed.
  for (const auto& input : inputs)
    if (auto readable = checkReadable(input.string()); !readable) return readable.error();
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
Outcome<void> walkFolders(const std::string& path, bool make, MadeFolders* made) {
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
      if (::mkdir(folder.c_str(), 0777) == 0) {
        if (made) made->push_back(folder.string());
        continue;
      }
      if (errno != EEXIST || ::stat(folder.c_str(), &info) != 0)
        return Refusal{1, std::strerror(errno)};
    }
    if (!S_ISDIR(info.st_mode))
      return Refusal{1, &folder == &folders.back() ? std::string("a file of that name exists")
                                                   : std::string(std::strerror(ENOTDIR))};
  }
  return {};
}

// Whether a new folder can be made in `folder`: one is made there, kept by `temporaries`
// while it exists, and removed again.
Outcome<void> checkFolderCanBeMadeIn(const std::string& folder, TemporaryFiles& temporaries) {
  const xpc::UniqueFd at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return Refusal{1, std::strerror(errno)};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto name = TemporaryFiles::uniqueName(".mattora-host", "");
    TemporaryFiles::Key key = 0;
    if (name && temporaries.makeFolder(at.get(), *name, key)) {
      temporaries.discard(key);
      return {};
    }
    if (!name || errno != EEXIST) break;
  }
  return Refusal{1, std::strerror(errno)};
}

// `path` made absolute, without "." and "..", and its existing part's links resolved.
fs::path placeOf(const std::string& path) {
  std::error_code ec;
  fs::path place = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return place.has_filename() ? place : place.parent_path();
}

// Whether the folder `inner` is `outer` or lies within it.
bool isWithin(const std::string& inner, const std::string& outer) {
  const fs::path in = placeOf(inner), out = placeOf(outer);
  return std::mismatch(out.begin(), out.end(), in.begin(), in.end()).first == out.end();
}

// For a folder `path` that is missing, the nearest folder above it that exists, which is to
// take the new ones; none when `path` exists.
std::optional<std::string> nearestExistingFolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return std::nullopt;
  fs::path existing = placeOf(path);
  while (existing.has_relative_path() && ::stat(existing.c_str(), &info) != 0)
    existing = existing.parent_path();
  return existing.string();
}

// Whether the log can be opened once the folders the frames go to are made, checked before
// anything is made: an existing log must be writable, a new one's folder must take a file or
// be one of the folders made for the frames.
Outcome<void> checkLog(const std::string& log, const std::string& outputFolder,
                       TemporaryFiles& temporaries) {
  auto refuse = [&](const std::string& why) { return cannot("cannot open the log", log, why); };
  struct stat info {};
  if (::stat(log.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return refuse(std::strerror(EISDIR));
    if (::faccessat(AT_FDCWD, log.c_str(), W_OK, AT_EACCESS) != 0)
      return refuse(std::strerror(errno));
    return {};
  }
  if (errno != ENOENT) return refuse(std::strerror(errno));
  const std::string folder = folderOf(log);
  if (::stat(folder.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return refuse(std::strerror(ENOTDIR));
    if (auto writable = checkFileCanBeMadeIn(folder, temporaries); !writable)
      return refuse(writable.error().message);
    return {};
  }
  const int missing = errno;
  if (missing != ENOENT || !isWithin(outputFolder, folder)) return refuse(std::strerror(missing));
  return {};  // made with the frames' folder, which was checked
}

}  // namespace

Outcome<void> makeFolders(const std::string& path, MadeFolders* made) {
  return walkFolders(path, true, made);
}

void removeFolders(const MadeFolders& made) {
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) ::rmdir(folder->c_str());
}

Outcome<void> checkFileCanBeMadeIn(const std::string& folder, TemporaryFiles& temporaries) {
  // The trial is never committed: it goes as `trial` does, or with the temporaries.
  auto trial = ReplacedFile::create((fs::path(folder) / ".mattora-host").string(), &temporaries);
  if (!trial) return Refusal{1, std::strerror(trial.error().code)};
  return {};
}

Outcome<Frames> listFrames(const RenderOptions& options, TemporaryFiles& temporaries) {
  struct stat in {};
  if (::stat(options.input.c_str(), &in) != 0)
    return cannot("cannot read", options.input, std::strerror(errno));
  const bool sequence = S_ISDIR(in.st_mode);
  if (!sequence)
    if (auto readable = checkReadable(options.input); !readable) return readable.error();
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
  const std::string outputFolder = outputFolderOf(*frames);
  if (auto folder = walkFolders(outputFolder, false, nullptr); !folder)
    return cannot("cannot make the folder", outputFolder, folder.error().message);
  if (const auto missing = nearestExistingFolder(outputFolder)) {
    if (auto makeable = checkFolderCanBeMadeIn(*missing, temporaries); !makeable)
      return cannot("cannot make the folder", outputFolder, makeable.error().message);
  } else {
    // Where each frame lands, found as its write will find it.
    for (const auto& frame : *frames)
      if (auto destination = locateDestination(frame.second); !destination)
        return Refusal{1, destination.error().message};
  }
  if (!options.logPath.empty())
    if (auto log = checkLog(options.logPath, outputFolder, temporaries); !log) return log.error();
  return frames;
}

Outcome<MadeFolders> prepareOutput(const Frames& frames, TemporaryFiles& temporaries) {
  const std::string outputFolder = outputFolderOf(frames);
  MadeFolders made;
  // What this run made goes again when the render cannot start.
  auto undo = [&](Refusal refusal) -> Outcome<MadeFolders> {
    removeFolders(made);
    return refusal;
  };
  if (auto making = makeFolders(outputFolder, &made); !making)
    return undo(cannot("cannot make the folder", outputFolder, making.error().message));
  // Each frame is written to a new file beside the file it replaces and renamed over it: tried
  // once in each folder the frames land in. A name the folder does not take is refused here,
  // not once its frame is keyed.
  std::set<Identity> tried;
  for (const auto& frame : frames) {
    auto destination = locateDestination(frame.second);
    if (!destination) return undo({1, destination.error().message});
    struct stat folder {};
    if (::fstat(destination->folder.get(), &folder) != 0)
      return undo(cannot("cannot write", frame.second, std::strerror(errno)));
    if (!tried.insert({folder.st_dev, folder.st_ino}).second) continue;
    if (auto trial = ReplacedFile::create(frame.second, &temporaries); !trial)
      return undo({1, trial.error().message});
  }
  return made;
}

Outcome<xpc::UniqueFd> openLog(const std::string& path, const MadeFolders& made) {
  xpc::UniqueFd log(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (log.valid()) return log;
  const int reason = errno;
  removeFolders(made);
  return cannot("cannot open the log", path, std::strerror(reason));
}

}  // namespace host::cli
