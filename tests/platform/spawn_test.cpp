#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qrytide::platform {
namespace {

// A "Name:\tvalue" line of /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "";
}

// Whether the process waits in its sleep (the kernel names the wait; where it
// hides it, the process state says sleeping).
bool asleep(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string wchan;
  std::getline(in, wchan);
  if (!wchan.empty() && wchan != "0") return wchan.find("nanosleep") != std::string::npos;
  return statusField(pid, "State").starts_with("S");
}

// The child's descriptors and where they lead, once it has exec'd.
std::map<std::string, std::string> descriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    // One the program opens and closes meanwhile is gone again.
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out[e.path().filename()] = target;
  }
  return out;
}

TEST(Spawn, TheChildGetsNullStandardFilesDefaultSignalsAndNothingElseOfOurs) {
  // What the child must not inherit: an open descriptor without close-on-exec,
  // an ignored signal, a blocked one.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  struct sigaction ignore {}, oldUsr1 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &oldUsr1);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto pid = spawnDetached({"sleep", "30"});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  // Wait for the exec (the name changes from ours to the program's).
  for (int i = 0; i < 200 && statusField(*pid, "Name") != "sleep"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(statusField(*pid, "Name"), "sleep");
  // The program opens files of its own while it starts (its libraries):
  // the descriptors are read once it sleeps.
  for (int i = 0; i < 500 && !asleep(*pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(asleep(*pid));
  EXPECT_EQ(descriptors(*pid),
            (std::map<std::string, std::string>{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
  // Signals 1 to 31 (the C library keeps its own two internal real-time
  // signals, 32 and 33, ignored in the child; they are not the program's).
  EXPECT_EQ(std::stoull(statusField(*pid, "SigIgn"), nullptr, 16) & 0x7fffffffULL, 0u);
  EXPECT_EQ(statusField(*pid, "SigBlk"), "0000000000000000");
  ::kill(*pid, SIGKILL);
  ::waitpid(*pid, nullptr, 0);
}

TEST(Spawn, AProgramThatCannotBeFoundOrStartedIsAnError) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"no-such-program-q", "x"}, "exec: \"no-such-program-q\": executable file not found in $PATH"},
      {{""}, "exec: \"\": executable file not found in $PATH"},
      {{"/no/such/program"}, "fork/exec /no/such/program: no such file or directory"},
      // A folder in PATH by the name is not a program.
      {{"tmp"}, "exec: \"tmp\": executable file not found in $PATH"},
  };
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", ("/:" + saved).c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto pid = spawnDetached(c.argv);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().message(), c.error);
  }
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace qrytide::platform
