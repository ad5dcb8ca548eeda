/*
 * Starts a program on pipes or a pseudo-terminal and gathers its output until it ends or its
 * deadline passes. The constructor forks and, with pipes, sends the input. After that, output
 * moves only while waitForOutput() or wait() runs, since both call pump() to empty the descriptors
 * into out_ and err_. One deadline, fixed at construction, bounds both calls. wait() reaps the
 * child and stores the result, which also tells the destructor that nothing is left to kill.
 */
#include "support/cli_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qrytide::testing {

namespace {

// Variables of the developer's own environment that would change what the
// program does.
constexpr const char* kDropped[] = {"HOME", "QRYTIDE_SERVICE_ENDPOINT", "QRYTIDE_API_TOKEN", "WIRLET_HOSTNAME",
                                    "REGISTRATION_TOKEN", "TUNNEL_NAME", "TUNNEL_HOSTNAME", "RECONNECT_INTERVAL",
                                    "RECONNECT_ATTEMPTS", "USE_DOH", "ENABLE_GATEWAY", "QRYTIDE_DOH_RESOLVER",
                                    "QRYTIDE_ACME_DIRECTORIES", "QRYTIDE_ACME_CA_FILE", "QRYTIDE_ACME_EAB"};

// Layers three sources in order: the inherited variables, minus the dropped names, then the
// overrides. An override can therefore bring back a dropped name: HOME is erased first, and
// {"HOME", "/tmp/h"} then yields "HOME=/tmp/h". An override without a value removes the variable.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* name : kDropped) env.erase(name);
  for (const auto& [k, v] : overrides) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer into v's strings, so v must outlive them and stay unchanged. The closing null
// marks the end of the list for execve.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child after fork: only async-signal-safe calls.
[[noreturn]] void execChild(const char* binary, char** argv, char** envp, const char* cwd) {
  // The signal mask and ignored signals survive execve, so they are reset here; otherwise the
  // program could start deaf to SIGINT or SIGTERM.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_DFL);
  // Status 126 means the folder could not be entered, 127 that the program could not be executed.
  // _exit skips the exit handlers and stdio buffers copied from the parent.
  if (*cwd && ::chdir(cwd) != 0) ::_exit(126);
  ::execve(binary, argv, envp);
  ::_exit(127);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string cliBinary() { return QRYTIDE_BINARY; }

CliProcess::CliProcess(CliRun run) : run_(std::move(run)) {
  std::vector<std::string> argv{run_.binary};
  argv.insert(argv.end(), run_.args.begin(), run_.args.end());
  auto env = childEnvironment(run_.env);
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  auto cargv = pointers(argv);
  auto cenv = pointers(env);
  deadline_ = std::chrono::steady_clock::now() + run_.limit;

  if (run_.pty) {
    termios tio{};
    cfmakeraw(&tio);
    // Line editing and echo as a terminal has them, but no output translation.
    tio.c_iflag |= ICRNL;
    tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    tio.c_oflag &= ~OPOST;
    // The usual control characters (a zeroed termios disables them all):
    // Ctrl-D ends the input, Ctrl-C interrupts.
    tio.c_cc[VEOF] = 004;
    tio.c_cc[VINTR] = 003;
    tio.c_cc[VQUIT] = 034;
    tio.c_cc[VERASE] = 0177;
    tio.c_cc[VKILL] = 025;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, &tio, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) execChild(cargv[0], cargv.data(), cenv.data(), run_.cwd.c_str());
    outFd_ = master;
    // A second descriptor for the same terminal lets input and output be closed independently.
    inFd_ = ::dup(master);
  } else {
    int in[2], out[2], err[2];
    // Close-on-exec drops the original pipe ends in the program, while the dup2 copies on 0 to 2
    // stay open. Without it the child would hold the write end of its own input and never see its
    // end.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Parent and child both set the process group, so it exists whichever of them runs first, and
    // signals to -pid_ reach the child's descendants in that group too.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      execChild(cargv[0], cargv.data(), cenv.data(), run_.cwd.c_str());
    }
    ::setpgid(pid_, pid_);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    inFd_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    if (!run_.input.empty()) write(run_.input);
    closeFd(inFd_);
  }
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
  if (errFd_ >= 0) ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

CliProcess::~CliProcess() {
  // A stored result means the child was already reaped, and its pid may by then belong to another
  // process.
  if (!result_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  closeFd(inFd_);
  closeFd(outFd_);
  closeFd(errFd_);
}

bool CliProcess::pump(std::chrono::steady_clock::time_point until) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // Clamped at 0 because poll takes a negative timeout as waiting forever.
  int rc = ::poll(fds, n, static_cast<int>(std::max<long>(0, left.count())));
  // A timeout or an interrupted poll also returns true: the outputs are still open, and the caller
  // checks the time.
  if (rc <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (!fds[i].revents) continue;
    int& fd = fds[i].fd == outFd_ ? outFd_ : errFd_;
    std::string& sink = fds[i].fd == outFd_ ? out_ : err_;
    char buf[8192];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // End of output; a terminal whose last holder closed reports EIO.
      closeFd(fd);
      break;
    }
  }
  return outFd_ >= 0 || errFd_ >= 0;
}

bool CliProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit, std::size_t from) {
  // The run's deadline wins over a longer limit: 50 s into a 60 s run, a limit of 30 s leaves 10
  // s.
  auto until = std::min(deadline_, std::chrono::steady_clock::now() + limit);
  auto found = [&] { return out_.size() >= from && out_.find(text, from) != std::string::npos; };
  while (!found()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // Once both outputs are closed no more text can come, so the last check decides.
    if (!pump(until)) return found();
  }
  return true;
}

void CliProcess::write(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && inFd_ >= 0) {
    ssize_t n = ::write(inFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text; the loop goes on with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CliProcess::signal(int sig) { ::kill(pid_, sig); }
void CliProcess::signalGroup(int sig) { ::kill(-pid_, sig); }

CliResult CliProcess::wait() {
  // A repeated call returns the stored result, as a child can be reaped only once.
  if (result_) return *result_;
  CliResult r;
  int status = 0;
  bool exited = false;
  while (!exited) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
      r.timedOut = true;
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // Waits at most 50 ms at a time, so an exit is noticed even while a descendant keeps the
    // outputs open and silent.
    pump(std::min(deadline_, now + std::chrono::milliseconds(50)));
    exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
  }
  // What is still buffered; a grandchild holding the outputs open is not
  // waited for long.
  auto drain = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < drain && pump(drain)) {
  }
  closeFd(inFd_);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = out_;
  r.err = err_;
  result_ = r;
  return r;
}

CliResult runCli(CliRun run) {
  CliProcess p(std::move(run));
  return p.wait();
}

std::string prettyObject(const std::vector<std::string>& members) {
  std::string out = "{\n";
  // Members "a" and "b" give "{\n\ta,\n\tb\n}\n"; an empty list gives "{\n}\n".
  for (std::size_t i = 0; i < members.size(); ++i) out += "\t" + members[i] + (i + 1 < members.size() ? ",\n" : "\n");
  return out + "}\n";
}

}  // namespace qrytide::testing
