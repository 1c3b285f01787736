#pragma once

// Runs of the mattora-host program (MATTORA_HOST_PROGRAM) as a user runs it, with what it
// printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace host {

struct HostRun {
  int status = -1;
  std::string out, err;
};

// The whole content of a file; empty when it cannot be read.
inline std::string readText(const std::filesystem::path& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// Runs mattora-host with `args`, in the folder `cwd` when given, its standard output going to
// `output` when given, with `environment` ("NAME=value" entries) when given, else this
// process's; its exit status (-1 when a signal ended it) and what it wrote.
inline HostRun runHost(std::vector<std::string> args, const std::filesystem::path& cwd = {},
                       const std::string& output = {}, std::vector<std::string> environment = {}) {
  // Runs may overlap: each has files of its own.
  static std::atomic<int> runs{0};
  const auto base = std::filesystem::temp_directory_path() /
                    ("host-" + std::to_string(::getpid()) + "-" + std::to_string(runs++));
  const auto out = output.empty() ? base.string() + ".out" : output;
  const auto err = base.string() + ".err";
  std::string program = MATTORA_HOST_PROGRAM;
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                            environment.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A given output is not read back: it may be a device.
  HostRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
              output.empty() ? readText(out) : std::string(), readText(err)};
  if (output.empty()) std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

}  // namespace host
