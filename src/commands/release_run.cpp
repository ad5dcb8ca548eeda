// Running a downloaded release in place of this program.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "commands/bootstrap.h"
#include "platform/syserror.h"

extern char** environ;

namespace qrytide::commands {

namespace {

// "interrupt", "terminated", ...: the signal's description in lower case.
std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  // A plain ASCII step, independent of the locale: "Terminated" becomes "terminated", and text
  // that does not start with a capital stays as it is.
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// Ignores interrupt and terminate while it lives, so a Ctrl-C reaches the
// child alone and its status still becomes ours.
class IgnoreStopSignals {
 public:
  IgnoreStopSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &oldInt_);
    ::sigaction(SIGTERM, &ignore, &oldTerm_);
  }
  ~IgnoreStopSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  IgnoreStopSignals(const IgnoreStopSignals&) = delete;
  IgnoreStopSignals& operator=(const IgnoreStopSignals&) = delete;

 private:
  // The handling found at construction, put back by the destructor; a copy would put it back
  // twice.
  struct sigaction oldInt_ {}, oldTerm_ {};
};

}  // namespace

platform::Result<ReleaseRun> runRelease(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.emplace_back("--is-updated");
  std::vector<char*> cargv;
  // These point into argv's strings, so argv must not change until the spawn; the null after them
  // ends the list.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  // An ignored signal stays ignored across exec, so the child is given the default handling of
  // both signals and an empty mask; otherwise it would inherit our ignoring and a Ctrl-C could
  // stop neither process.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // In force before the child exists and until its status is collected, so neither signal can end
  // us in between.
  IgnoreStopSignals ignoring;
  pid_t pid = -1;
  // posix_spawn returns its error code instead of setting errno, hence rc below.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return platform::fail(platform::pathError("fork/exec", path, rc));

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return platform::fail(platform::pathError("wait", path, errno));
  }
  ReleaseRun run;
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
    if (run.status != 0) run.failure = "exit status " + std::to_string(run.status);
  } else if (WIFSIGNALED(status)) {
    // The shells' convention: a child ended by SIGTERM, number 15, gives status 143 and "signal:
    // terminated".
    run.status = 128 + WTERMSIG(status);
    run.failure = "signal: " + signalName(WTERMSIG(status));
  }
  return run;
}

}  // namespace qrytide::commands
