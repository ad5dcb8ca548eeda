// Real test peers (dnsmasq, dante, ...) run as child processes on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qrytide::testing {

// A child process, stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class PeerProcess {
 public:
  PeerProcess() = default;
  // Starts argv[0] found on PATH; stdout and stderr go to `logFile` when set.
  PeerProcess(std::vector<std::string> argv, std::string logFile = "");
  ~PeerProcess() { stop(); }
  PeerProcess(PeerProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  PeerProcess& operator=(PeerProcess&& o) noexcept;

  bool running() const { return pid_ > 0; }
  // Whether the child has ended (it is reaped then).
  bool exited();
  pid_t pid() const { return pid_; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// A loopback port that was free a moment ago and not handed out before in
// this process: TCP, or with udp one free for both UDP and TCP (name servers
// serve both on one port).
int freePort(bool udp = false);
// Polls `ready` every 20 ms until it holds or the time runs out.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when something listens on the loopback TCP port.
bool tcpListening(int port);
// A scratch folder for a peer's configuration and log, removed on destruction.
class PeerDir {
 public:
  PeerDir();
  ~PeerDir();
  const std::string& path() const { return path_; }
  // Writes a file inside the folder and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace qrytide::testing
