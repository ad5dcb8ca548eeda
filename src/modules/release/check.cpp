/*
 * Runs a stored client executable once with the argument "version" and turns the way it ended into
 * a Status. The child gets /dev/null for its three standard streams and is then polled until it
 * ends or the limit passes. A child that overruns is killed and collected before the timeout error
 * is returned. The calling thread is blocked throughout.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "modules/release/release.h"
#include "platform/syserror.h"
#include "platform/timefmt.h"

extern char** environ;

namespace qrytide::release {

using platform::fail;
using platform::Status;

namespace {

// How the test run ended, in the words of the platform's process errors.
Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return platform::ok();
    return fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    // "Killed" becomes "signal: killed". The cast to unsigned char matters because tolower is
    // undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return fail("signal: " + name);
  }
  return fail("process ended in an unknown way");
}

}  // namespace

Status checkExecutable(const ClientUpdate& update, std::chrono::milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // argv needs writable char pointers, so both arguments are local strings that outlive the spawn
  // call.
  std::string arg0 = update.Path;
  std::string arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, update.Path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(platform::pathError("fork/exec", update.Path, rc));

  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exitStatus(status);
    if (done < 0 && errno != EINTR) return std::unexpected(platform::pathError("wait", update.Path, errno));
    // Tested after waitpid, so a child that has already ended is reported by its status even when
    // the limit has passed.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so a quick exit is noticed early and a slow
    // one costs few wakeups.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the killed child so that it does not stay behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(platform::Error(fmt::format("test run of {} did not end within {}", update.Path,
                                          platform::Duration(limit).string()),
                              platform::ErrorKind::timeout));
}

}  // namespace qrytide::release
