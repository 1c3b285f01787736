// The real effect service, started from its bundle: through the host library, and through the
// mattora-host program as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/EffectInstance.h"
#include "host/EffectService.h"
#include "host/HostErrors.h"

extern char** environ;

namespace host {
namespace {

std::uint32_t u32At(const foundation::Data& bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

TEST(EndToEnd, ReadsTheParametersAndAStateFromTheRealService) {
  auto service = EffectService::launch(MATTORA_SERVICE_BUNDLE);
  ASSERT_TRUE(service.ok()) << service.error().localizedDescription;
  auto instance = (*service)->createInstance();
  ASSERT_TRUE(instance.ok()) << instance.error().localizedDescription;
  auto& effect = **instance;
  ASSERT_TRUE(effect.addParameters().ok());

  std::vector<std::uint32_t> ids;
  for (const auto& call : effect.parameters())
    if (call.kind != fxplug::FxParameterKind::EndSubGroup) ids.push_back(call.parameterID);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{99, 1001, 2000, 2006, 2004, 2005, 2002, 2003, 2001,
                                             196, 503, 504}));
  EXPECT_EQ(effect.parameters().size(), 13u);
  EXPECT_EQ(effect.parameters()[1].menuEntries.size(), 3u);

  // As an editor's controls would: the dilation slider stops at the parameter range.
  EXPECT_FALSE(effect.setParameterValue(2002, 301).ok());
  ASSERT_TRUE(effect.setParameterValue(2000, true).ok());
  ASSERT_TRUE(effect.setParameterValue(2002, 300).ok());
  auto state = effect.pluginState(fxplug::CMTimeMake(1, 24));
  ASSERT_TRUE(state.ok()) << state.error().localizedDescription;
  ASSERT_EQ(state->size(), 288u);
  EXPECT_EQ(u32At(*state, 4), 99u);
  EXPECT_EQ((*state)[80], 1);
  EXPECT_EQ(u32At(*state, 84), 2000u);
  EXPECT_EQ(u32At(*state, 136), 300u);
  EXPECT_EQ((*state)[280], 1);

  auto properties = effect.properties();
  ASSERT_TRUE(properties.ok());
  EXPECT_EQ(properties->at("IsThreadSafe"), foundation::Value(true));

  fxplug::FxImageTile source{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1, {}};
  auto rect = effect.destinationImageRect({source}, source, *state, fxplug::CMTimeMake(1, 24));
  ASSERT_TRUE(rect.ok());
  EXPECT_EQ(*rect, source.imagePixelBounds);
  auto noSource = effect.destinationImageRect({}, source, *state, fxplug::CMTimeMake(1, 24));
  EXPECT_FALSE(noSource.ok()) << "the plug-in's error reaches the host";
}

// Runs mattora-host with `args`; its exit status and standard output.
std::pair<int, std::string> runHost(std::vector<std::string> args) {
  auto out =
      std::filesystem::temp_directory_path() / ("host-" + std::to_string(::getpid()) + ".out");
  std::string program = MATTORA_HOST_PROGRAM;
  std::vector<char*> argv{program.data()};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  std::filesystem::remove(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

TEST(EndToEnd, TheHostProgramFindsTheServiceBesideItself) {
  auto [paramsStatus, params] = runHost({"params"});
  EXPECT_EQ(paramsStatus, 0);
  EXPECT_EQ(params.rfind("99  custom", 0), 0u) << params;
  EXPECT_NE(params.find("\n503  push button"), std::string::npos) << params;

  auto [stateStatus, state] = runHost({"state", "--param", "2002=300", "--time", "1.5"});
  EXPECT_EQ(stateStatus, 0);
  EXPECT_NE(state.find("128  00 00 00 00 00 00 00 00 2c 01 00 00 d2 07 00 00"), std::string::npos)
      << state;

  EXPECT_EQ(runHost({"state", "--param", "2002=301"}).first, 1);
  EXPECT_EQ(runHost({"state", "--param", "9999=1"}).first, 1);
  EXPECT_EQ(runHost({"frobnicate"}).first, 2);
  EXPECT_EQ(runHost({"--help"}).first, 0);
}

}  // namespace
}  // namespace host
