// The "More Effects" button: a page that does not open is told in the service's log, which the
// host forwards to the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "FakeHost.h"
#include "MattoraPlugIn.h"

namespace {

namespace fs = std::filesystem;

// While the object lives: PATH names only a folder of its own, holding an "xdg-open" that runs
// `script` when one is given, and standard error goes into a file.
class OpenerAndLog {
 public:
  explicit OpenerAndLog(const std::optional<std::string>& script) {
    char name[] = "/tmp/more-effects-XXXXXX";
    if (::mkdtemp(name)) folder_ = name;
    if (script) {
      std::ofstream(folder_ / "xdg-open") << "#!/bin/sh\n" << *script << "\n";
      fs::permissions(folder_ / "xdg-open", fs::perms::owner_all);
    }
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
    ::setenv("PATH", folder_.c_str(), 1);
    std::fflush(stderr);
    savedError_ = ::dup(STDERR_FILENO);
    const int log = ::open((folder_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(log, STDERR_FILENO);
    ::close(log);
  }
  ~OpenerAndLog() {
    std::fflush(stderr);
    ::dup2(savedError_, STDERR_FILENO);
    ::close(savedError_);
    if (savedPath_)
      ::setenv("PATH", savedPath_->c_str(), 1);
    else
      ::unsetenv("PATH");
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  OpenerAndLog(const OpenerAndLog&) = delete;
  OpenerAndLog& operator=(const OpenerAndLog&) = delete;

  // The log once it holds a line with `text`, waiting up to a minute for it; what it holds then.
  std::string waitForLine(const std::string& text) const {
    std::string log;
    for (int i = 0; i < 6000; ++i) {
      std::stringstream content;
      content << std::ifstream(folder_ / "log").rdbuf();
      log = content.str();
      if (log.find(text) != std::string::npos && log.back() == '\n') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }

 private:
  fs::path folder_;
  std::optional<std::string> savedPath_;
  int savedError_ = -1;
};

TEST(MoreEffects, APageThatDoesNotOpenIsLogged) {
  const struct {
    const char* name;
    std::optional<std::string> script;  // none: no opener at all
    const char* reason;
  } cases[] = {
      {"no opener", std::nullopt, "xdg-open could not be started: No such file or directory."},
      {"failing opener", "exit 4", "xdg-open ended with status 4."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenerAndLog opener(c.script);
    MattoraPlugIn plugin(std::make_shared<FakeHost>());
    EXPECT_TRUE(plugin.performAction("more_excellent_app"));
    const std::string log = opener.waitForLine(c.reason);
    EXPECT_NE(log.find("] Unable to open the page of more effects https://"), std::string::npos)
        << log;
    EXPECT_NE(log.find(std::string("/apps: ") + c.reason + "\n"), std::string::npos) << log;
  }
}

}  // namespace
