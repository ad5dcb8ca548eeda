// The process's edge-session client (DefaultClient), made when first needed,
// reused while its session is logged in, and logged in again when it is not.
// The session loop and the dashboard reach it through the service tunnel;
// the command line reaches it directly, with its own settings and a quieter
// voice (ServerConnectionOptions::forCommands).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/loop.h"
#include "platform/wait.h"
#include "qrytide/config.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::service {

// The outbound settings of the edge-session clients the service makes, set by
// the command-line bootstrap from --tls-insecure, --socks5 and --socks5-auth.
inline bool TLSInsecure = false;
inline std::string SOCKS5Address;
inline std::string SOCKS5Auth;

// Writes the text to standard output at once (flushed): the notices the
// service prints for the user.
void printOut(std::string_view text);

// Reachability tries of the edge server before the login is attempted anyway.
inline constexpr int kReachabilityTries = 5;

struct ServerConnectionOptions {
  // Where a failed rotation to the next server address is reported.
  enum class Rotation {
    debugLog,        // the debug line "rotating URI - %s"
    stdoutWhenDebug  // "error: rotating server URI - %s" on standard output, in debug mode only
  };

  bool tlsInsecure = false;
  std::string socks5Address;
  std::string socks5Auth;  // "user:password"

  // The debug line "testing connection to - %s" after a failed try.
  bool logFailedTries = true;
  Rotation rotationFailure = Rotation::debugLog;
  // The debug line "using %s URI to connect to server." after the login.
  bool logServerURI = true;

  platform::Clock* clock = &platform::steadyClock();
  std::chrono::nanoseconds tryPause = std::chrono::seconds(1);
  // Ends a pause between tries early, and the attempt with it (CanceledError).
  platform::CancelToken cancel;

  // The command line's voice: no log lines, a failed rotation on standard
  // output in debug mode.
  static ServerConnectionOptions forCommands(bool tlsInsecure, std::string socks5Address, std::string socks5Auth);
};

// The SOCKS5 user and password in "user:password": both empty unless the
// text splits at ':' into exactly two parts.
std::pair<std::string, std::string> socksCredentials(std::string_view auth);

// DefaultClient, logged in. A logged-in client costs one request (IsAuth).
// Otherwise the client is made when missing ("https://" + "serverHost", with
// the SOCKS5 proxy when one is set), the edge server is tried up to five
// times (reset, Info, next address, pause), and the client logs in with the
// configuration's key and running version. Calls are serialised, so that two
// callers never log in twice. Errors are returned as they come.
platform::Task<platform::Result<wirlet::client::TunnelPtr>> getServerConnection(const Configuration& config,
                                                                               ServerConnectionOptions options);

}  // namespace qrytide::service
