/*
 * Resolves a program name to a path and starts it with posix_spawn. The lookup comes first because
 * posix_spawn does not search PATH. The file actions and attributes serve one call and are
 * destroyed before its result is checked, so both outcomes release them.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/syserror.h"

extern char** environ;

namespace qrytide::platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The first PATH entry (an empty one is the working folder) holding an
// executable file of that name.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (!name.empty()) {
    const auto colon = dirs.find(':');
    // PATH "/bin::/opt" tries /bin, then ".", then /opt; without a colon left, substr takes the
    // whole rest.
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (std::string path = dir + "/" + name; isExecutableFile(path)) return path;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

}  // namespace

Result<pid_t> spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("exec: no command");
  QRY_TRY(auto path, lookPath(argv[0]));
  // posix_spawn wants mutable char pointers, so the arguments are copied. cargv points into args,
  // which must stay unchanged until the call; args[0] keeps the name as given, not the resolved
  // path.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Closes everything from 3 up in the child, including descriptors not marked close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored signals and the mask survive exec, hence the reset. The actions of SIGKILL and SIGSTOP
  // cannot be changed, so they are left out.
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(pathError("fork/exec", path, rc));
  return pid;
}

}  // namespace qrytide::platform
