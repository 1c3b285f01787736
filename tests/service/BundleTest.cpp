// The built service bundle as a user receives it: copied somewhere else, it loads what it needs
// from itself or from the system's packages, never from the builder's folders.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders in the RUNPATH and RPATH entries of the 64-bit ELF file at `path`, as written
// ($ORIGIN unexpanded); nullopt when the file is not such a file.
std::optional<std::vector<std::string>> searchPaths(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shoff + std::size_t(header.e_shnum) * sizeof(Elf64_Shdr) > bytes.size())
    return std::nullopt;
  auto section = [&](std::size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  std::vector<std::string> folders;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= header.e_shnum) continue;
    const Elf64_Shdr strings = section(dynamic.sh_link);
    if (dynamic.sh_offset + dynamic.sh_size > bytes.size() ||
        strings.sh_offset + strings.sh_size > bytes.size())
      return std::nullopt;
    for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= dynamic.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, bytes.data() + dynamic.sh_offset + at, sizeof entry);
      if ((entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH) ||
          entry.d_un.d_val >= strings.sh_size)
        continue;
      const std::string list = bytes.c_str() + strings.sh_offset + entry.d_un.d_val;
      for (std::size_t start = 0, end; start <= list.size(); start = end + 1) {
        end = std::min(list.find(':', start), list.size());
        folders.push_back(list.substr(start, end - start));
      }
    }
  }
  return folders;
}

// What the system's loader resolves for `executable`, one "NAME => PATH" line per library, with
// no LD_LIBRARY_PATH to help it.
std::string resolvedLibraries(const fs::path& executable) {
  const std::string command = "env -u LD_LIBRARY_PATH ldd '" + executable.string() + "' 2>&1";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      text.append(buffer, got);
    ::pclose(pipe);
  }
  return text;
}

bool isUnder(const fs::path& path, const fs::path& folder) {
  const auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

class CopiedBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/copied-bundle-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    root_ = name;
    bundle_ = root_ / "Mattora-XPC-Service.xpc";
    fs::copy(MATTORA_SERVICE_BUNDLE, bundle_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    executable_ = bundle_ / "Contents" / "MacOS" / MATTORA_SERVICE_EXECUTABLE;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_, bundle_, executable_;
};

TEST_F(CopiedBundle, TheExecutableSearchesNoFolderOutsideTheBundle) {
  const auto folders = searchPaths(executable_);
  ASSERT_TRUE(folders.has_value()) << executable_;
  for (const auto& folder : *folders) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(folder.rfind("$ORIGIN", 0), 0u) << "a folder named outside the bundle";
    const fs::path resolved = executable_.parent_path() / folder.substr(std::strlen("$ORIGIN/"));
    EXPECT_TRUE(isUnder(resolved, bundle_)) << resolved;
  }
}

// Every library resolves: ONNX Runtime from the copy's Frameworks, the rest from the system.
TEST_F(CopiedBundle, LoadsTheRuntimeFromItselfAndTheRestFromTheSystem) {
  const std::string libraries = resolvedLibraries(executable_);
  EXPECT_EQ(libraries.find("not found"), std::string::npos) << libraries;
  const fs::path frameworks = bundle_ / "Contents" / "Frameworks";
  bool runtimeFound = false;
  std::istringstream lines(libraries);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" => ");
    if (arrow == std::string::npos) continue;
    const std::string name = line.substr(line.find_first_not_of(" \t"), arrow);
    const fs::path path = line.substr(arrow + 4, line.rfind(" (") - arrow - 4);
    SCOPED_TRACE(line);
    if (name.rfind("libonnxruntime.so", 0) == 0) {
      runtimeFound = true;
      EXPECT_TRUE(isUnder(path, frameworks));
    } else {
      EXPECT_TRUE(isUnder(path, "/lib") || isUnder(path, "/usr/lib") || isUnder(path, "/lib64"));
    }
  }
  EXPECT_TRUE(runtimeFound) << libraries;
  // Whoever receives the library receives its licence and notices with it.
  for (const char* notice : {"LICENSE", "ThirdPartyNotices.txt"}) {
    SCOPED_TRACE(notice);
    std::error_code ec;
    EXPECT_GT(fs::file_size(frameworks / "onnxruntime" / notice, ec), 0u);
  }
}

}  // namespace
