/*
 * Starts, watches and stops child processes, and supplies what their fixtures need: unused
 * loopback ports, readiness polling and a scratch folder. A typical fixture takes ports from
 * freePort(), writes a configuration through PeerDir, spawns the child and passes tcpListening()
 * to waitUntil(). A PeerProcess owns its child through pid_, where -1 means there is none left to
 * signal or reap.
 */
#include "support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qrytide::testing {

PeerProcess::PeerProcess(std::vector<std::string> argv, std::string logFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!logFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 1 must be opened first, since stderr is made a duplicate of it; both streams then
    // append to one log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn call
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

// The child held so far is stopped first, or its pid would be lost and nobody would reap it. This
// can block for as long as stop() does.
PeerProcess& PeerProcess::operator=(PeerProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

bool PeerProcess::exited() {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
  // Once reaped, the number may be given to an unrelated process, so it is forgotten before stop()
  // could signal it.
  pid_ = -1;
  return true;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 250 rounds of 20 ms give the child about 5 seconds to end on SIGTERM before it is killed.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {
// Binds a loopback socket of the type to port (0: any) and returns the port
// bound, 0 when the bind fails.
int bindLoopback(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // With port 0 the kernel picks the number, so it is read back from the socket.
    bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}
}  // namespace

int freePort(bool udp) {
  // A port is handed out once per process: a fixture asking for two ports in
  // a row would otherwise often get the same one back (the kernel reuses the
  // port the first probe just released).
  static std::mutex mutex;
  static std::set<int> given;
  std::lock_guard lock(mutex);
  int port = 0;
  for (int i = 0; i < 100; ++i) {
    port = bindLoopback(udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (given.contains(port)) continue;
    // For UDP the number just found is also tried on TCP: if 40000 is free for UDP but taken on
    // TCP, the probe returns 0 and another round starts.
    if (!udp || bindLoopback(SOCK_STREAM, port) == port) break;
  }
  given.insert(port);
  return port;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and means that even a zero limit tests once.
  return ready();
}

bool tcpListening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This is a real connection, closed at once, so the peer may see a client that sends nothing.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

PeerDir::PeerDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qrytide-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp replaced the X characters in place, so tmpl now holds the name of the folder created.
  path_ = tmpl;
}

PeerDir::~PeerDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string PeerDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // The temporary stream is flushed and closed at the end of this statement, so a child started
  // afterwards can read the whole content.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace qrytide::testing
