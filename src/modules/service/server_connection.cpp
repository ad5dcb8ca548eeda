/*
 * Hands out the process-wide edge client in a logged-in state, and holds the small helpers that go
 * with it. getServerConnection runs under one mutex from the check of the existing client to the
 * end of the login, so a second caller finds the first one's result. A client that is still logged
 * in is returned at once; a missing one is made and stored, and then probing, address rotation and
 * login follow.
 */
#include "modules/service/server_connection.h"

#include <fmt/format.h>

#include <cstdio>

#include "modules/release/release.h"
#include "modules/trace/trace.h"
#include "platform/sync.h"

namespace qrytide::service {

using platform::Result;
using platform::Task;
using wirlet::client::TunnelPtr;

namespace {
// The operating system the login names.
constexpr const char* kLoginOS = "linux";

// Serialises the callers, so that the loop and the dashboard never make or log
// in two clients at once.
platform::Mutex& connectionMutex() {
  // Built on the first call and shared by every later one.
  static platform::Mutex mutex;
  return mutex;
}
}  // namespace

void printOut(std::string_view text) {
  // Written by length, since a string_view need not end in a zero byte.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

ServerConnectionOptions ServerConnectionOptions::forCommands(bool tlsInsecure, std::string socks5Address,
                                                             std::string socks5Auth) {
  ServerConnectionOptions o;
  o.tlsInsecure = tlsInsecure;
  o.socks5Address = std::move(socks5Address);
  o.socks5Auth = std::move(socks5Auth);
  o.logFailedTries = false;
  o.rotationFailure = Rotation::stdoutWhenDebug;
  o.logServerURI = false;
  return o;
}

std::pair<std::string, std::string> socksCredentials(std::string_view auth) {
  auto colon = auth.find(':');
  // "user" and "a:b:c" both give two empty strings, while "user:" gives the user and an empty
  // password.
  if (colon == std::string_view::npos || auth.find(':', colon + 1) != std::string_view::npos) return {};
  return {std::string(auth.substr(0, colon)), std::string(auth.substr(colon + 1))};
}

Task<Result<TunnelPtr>> getServerConnection(const Configuration& config, ServerConnectionOptions o) {
  // The lock is held across every wait below. config is a reference first read after this wait, so
  // it must outlive it.
  auto locked = co_await connectionMutex().lock();
  if (!locked) co_return platform::fail(locked.error());
  // Read now: the configuration may change while the calls below wait.
  const std::string serverHost = config.ServerHost, key = config.ServerKey, version = config.RuntimeVersion();
  const bool doh = config.UseDOH, updated = config.IsUpdated, dashboard = config.Dashboard, debug = config.Debug;

  TunnelPtr client = wirlet::client::DefaultClient();
  if (client) {
    auto authed = co_await client->IsAuth();
    if (!authed) co_return platform::fail(authed.error());
    if (*authed) co_return client;
  } else {
    auto made = co_await wirlet::client::newTunnelWithURI("https://" + serverHost, o.tlsInsecure, doh);
    if (!made) co_return platform::fail(made.error());
    if (!o.socks5Address.empty()) {
      auto [user, password] = socksCredentials(o.socks5Auth);
      auto st = (*made)->UseSOCKS(o.socks5Address, std::move(user), std::move(password));
      // Not kept: a later call must not find a client that bypasses the proxy.
      if (!st) co_return platform::fail(st.error());
    }
    client = *made;
    // Stored before the login: if that fails, the next call reuses this client, and the TLS and
    // proxy options of that call have no effect on it.
    wirlet::client::SetDefaultClient(client);
  }

  for (int i = 0; i < kReachabilityTries; ++i) {
    (void)co_await client->Reset();
    auto info = co_await client->Info();
    if (info) break;
    if (o.logFailedTries) trace::Debugf("testing connection to - {}\n", info.error().message());
    // A failed rotation is only reported; the loop goes on with another try.
    if (auto rotated = client->RotateURI(); !rotated) {
      if (o.rotationFailure == ServerConnectionOptions::Rotation::debugLog) {
        trace::Debugf("rotating URI - {}\n", rotated.error().message());
      } else if (debug) {
        printOut(fmt::format("error: rotating server URI - {}\n", rotated.error().message()));
      }
    }
    // The pause follows the fifth failure too, so with the default of one second five failures add
    // five seconds before the login is tried.
    auto paused = co_await o.clock->sleepFor(o.tryPause, o.cancel);
    if (!paused) co_return platform::fail(paused.error());
  }

  auto login = co_await client->Auth(key, version, kLoginOS, release::RunningArch(), updated, dashboard);
  // Logged before the status is checked, so the address also appears for a failed login.
  if (o.logServerURI) trace::Debugf("using {} URI to connect to server.\n", client->URI());
  if (!login.status) co_return platform::fail(login.status.error());
  co_return client;
}

}  // namespace qrytide::service
