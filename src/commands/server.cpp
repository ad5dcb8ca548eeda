/*
 * Holds the one event loop of the process and runs the command line's edge session on it: the
 * calling thread blocks while a coroutine on the loop connects or logs out.
 */
#include "commands/server.h"

#include "commands/commands.h"
#include "modules/service/server_connection.h"
#include "platform/allocator_trim.h"
#include "qrytide/config.h"

namespace qrytide::commands {

platform::Loop& ProcessLoop() {
  // The initialiser runs once even when threads race for the first call, and the loop is never
  // deleted, so no static destructor tears it down at exit.
  static platform::Loop* loop = [] {
    auto* l = new platform::Loop();
    l->start();
    platform::trimAllocatorPeriodically(l->executor());
    return l;
  }();
  return *loop;
}

platform::Result<wirlet::client::TunnelPtr> getServerConnection() {
  const auto& o = Opts();
  auto options = service::ServerConnectionOptions::forCommands(o.tlsInsecure, o.socks5, o.socks5Auth);
  options.tryPause = detail::serverTryPause;
  return ProcessLoop().run(service::getServerConnection(DefaultConfig(), std::move(options)));
}

void closeServerConnection() {
  ProcessLoop().run([]() -> platform::Task<void> {
    if (auto client = wirlet::client::DefaultClient()) (void)co_await client->Logout();
    wirlet::client::SetDefaultClient(nullptr);
  }());
}

}  // namespace qrytide::commands
