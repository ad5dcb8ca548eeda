/*
 * Runs a danted SOCKS server on a free loopback port, with its configuration and logs in a
 * temporary folder. The constructor writes the configuration, starts the process and returns only
 * once the port is listening, so a test can connect at once.
 */
#include "support/dante.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace qrytide::testing {

namespace {

// Crypt text of Dante::kPassword (SHA-512 crypt, fixed salt).
constexpr const char* kShadowHash =
    "$6$qrytidesalt$DBz5wPoclnvaB1b/x0yGWfNA3A98yh0Z6CpEusiYGa9zP8PHpaje9tbQiVVX4ZFzQCJ3Eh3YGAMsYhR3he4g4.";

}  // namespace

Dante::Dante(bool requirePassword) : port_(freePort()) {
  // The method is set both globally and in the pass rule, so the two must agree.
  const char* method = requirePassword ? "username" : "none";
  std::string conf = "logoutput: " + dir_.path() + "/danted.log\n" + "internal: 127.0.0.1 port = " +
                     std::to_string(port_) +
                     "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: " + method +
                     "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                     "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: error\n}\n"
                     "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.1/32\n  command: connect\n  socksmethod: " +
                     method +
                     "\n  log: error connect disconnect\n}\n"
                     "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error connect\n}\n";
  auto confPath = dir_.write("danted.conf", conf);
  std::string log = dir_.path() + "/danted.out";
  if (!requirePassword) {
    proc_ = PeerProcess({"danted", "-f", confPath}, log);
  } else {
    // dante checks passwords against the system's account database: give it,
    // in a mount namespace of its own, copies that hold one more user.
    auto passwd = dir_.write("passwd", readFile("/etc/passwd") + kUser +
                                           ":x:60001:65534::/nonexistent:/usr/sbin/nologin\n");
    auto shadow = dir_.write("shadow", readFile("/etc/shadow") + kUser + ":" + kShadowHash + ":19000:0:99999:7:::\n");
    // The bind mounts are seen only inside the new mount namespace, leaving the system's own files
    // untouched. Setting them up needs mount privileges. exec replaces the shell, so the started
    // process becomes danted itself.
    std::string script = "mount --bind " + passwd + " /etc/passwd && mount --bind " + shadow +
                         " /etc/shadow && exec danted -f " + confPath;
    proc_ = PeerProcess({"unshare", "-m", "sh", "-c", script}, log);
  }
  if (!waitUntil([&] { return tcpListening(port_); })) throw std::runtime_error("danted did not start: " + readFile(log));
}

std::string Dante::log() const { return readFile(dir_.path() + "/danted.log"); }

}  // namespace qrytide::testing
