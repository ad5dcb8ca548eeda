// The session loop and the pool keeper of the service tunnel.
#include <chrono>
#include <utility>

#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"
#include "wirlet/client/data_channel.h"

namespace qrytide::service {

using platform::CancelToken;
using platform::Status;
using platform::Task;
using wirlet::client::TunnelPtr;

namespace {
constexpr std::string_view kNoServerNotice =
    "Error: could not establish connection to network server.  Run 'check' command to diagnose network issues.\n";

void logCancelled() { trace::Debug("tunnel.run: context cancelled, exiting..."); }
}  // namespace

// Each pass is one attempt at a session, and this loop alone decides whether another follows.
// Apart from an uninitialised tunnel, every ending returns ok, cancellation and a spent budget
// included.
Task<Status> Tunnel::run(CancelToken ctx) {
  if (!connpool_ || !tunResolver_) co_return platform::fail("tunnel object has not been initialized");
  // Every pass counts against the budget, a long healthy session too.
  for (int passes = 0;; ++passes) {
    if (ctx.canceled()) {
      logCancelled();
      resetPublishers();
      co_return platform::ok();
    }
    // A negative limit means no budget. With 3, passes 0, 1 and 2 run and the loop ends when
    // passes reaches 3; with 0 it ends before the first.
    const bool budgetUsed = reconnectAttempts_ >= 0 && passes >= reconnectAttempts_;
    if (budgetUsed || state_ != kStarted) {
      // A shutdown already in progress finishes by itself.
      if (state_ == kStarted && !shuttingDown_) {
        // Awaited first, so the event goes out once the shutdown has finished.
        co_await shutdown(true);
        dispatch(kEventReconnectTerminated);
      }
      trace::Debug("modules/tunnel/Tunnel.run() exiting...");
      co_return platform::ok();
    }
    // The first pass starts at once. Later ones announce the disconnect and wait, even if the pass
    // before never got a connection.
    if (passes > 0) {
      dispatch(kEventDisconnect);
      auto paused = co_await settings_.clock->sleepFor(std::chrono::seconds(reconnectInterval_), ctx);
      if (!paused) {
        logCancelled();
        resetPublishers();
        co_return platform::ok();
      }
    }
    // keepSession has already logged the cancellation and reset the publishers, so nothing is left
    // to do here.
    if (co_await pass(ctx) == PassEnd::cancelled) co_return platform::ok();
  }
}

Task<Tunnel::PassEnd> Tunnel::pass(CancelToken ctx) {
  // If this is cancelled, the pass returns next, and the check at the top of run's loop does the
  // logging and the reset.
  auto connected = co_await connect(ctx);
  // A shutdown that cut the tries short is no failure to report.
  if (!connected && ctx.canceled()) co_return PassEnd::next;
  if (!connected) {
    printOut(kNoServerNotice);
    trace::Error(connected.error());
    co_return PassEnd::next;
  }
  TunnelPtr client = *connected;
  // Must be set before the keeper starts, because maintainPool fails without it.
  server_ = client;

  int poolSize = client->MaxPoolSize;
  if (poolSize != 0) {
    trace::Infof("max pool size returned {}", poolSize);
  } else {
    trace::Warnf("max pool size returned ({}) from server was 0, defaulting to 1.", poolSize);
    // With a size of 0 the keeper would find the pool full at every tick and add no channel.
    poolSize = 1;
  }
  if (client->Previous) dispatch(kEventSessionTerminated, *client->Previous);

  initNetworkEvent();
  // The local copy keeps this pool alive during the wait, even if connpool_ is replaced meanwhile.
  // For the same reason it is read again after PoolConnect.
  auto pool = connpool_;
  co_await pool->Init();

  auto channel = co_await client->PoolConnect();
  if (!channel || !*channel) {
    trace::Error("failure to establish a websocket for data connection");
    if (!channel) trace::Error(channel.error());
    (void)co_await client->Logout();
    co_return PassEnd::next;
  }
  pool = connpool_;
  co_await pool->Pool(*channel, true, true);

  // The keeper ends with this session, whichever way it ends.
  platform::CancelSource session(ctx);
  // The tunnel, token and size are parameters, not captures: the lambda object is gone after this
  // statement, while parameters live in the coroutine's own frame. The shared pointer keeps the
  // tunnel alive as long as the keeper runs.
  platform::spawn(ex_, [](std::shared_ptr<Tunnel> t, CancelToken s, int size) -> Task<void> {
    auto st = co_await t->maintainPool(std::move(s), size);
    if (!st) trace::Error(st.error());
  }(shared_from_this(), session.token(), poolSize), "pool keeper");
  dispatch(kEventConnect);

  wirlet::RelayRequest request;
  for (const auto& rule : config_->Https) {
    if (rule) request.Https.push_back(*rule);
  }
  request.Ports = portsWithService();
  for (const auto& mapping : config_->PortMappings) {
    if (mapping) request.PortMappings.push_back(*mapping);
  }
  // kEventConnect is already out by now, so subscribers see it even when the relay request fails;
  // kEventSetup then carries the error.
  auto relay = co_await client->MakeRelay(request);
  if (!relay) {
    trace::Error("traffic relay request had failures");
    trace::Error(relay.error());
    dispatch(kEventSetup, relay.error());
    co_await endSession(client, session);
    co_return PassEnd::next;
  }
  dispatch(kEventSetup, *relay);
  trace::Debug("completed traffic relay request with no errors");
  co_return co_await keepSession(ctx, client, session);
}

// Waits one keep-alive interval per round and ends on cancellation, a failed keep-alive or a
// network event. The last two end the session here and let run reconnect.
Task<Tunnel::PassEnd> Tunnel::keepSession(CancelToken ctx, const TunnelPtr& client, platform::CancelSource& session) {
  for (;;) {
    // An event that came in during the KeepAlive call is already pending, so the wait is skipped.
    if (!netEvent_) {
      // A network event wakes the wait early through `wake`.
      platform::CancelSource wake(ctx);
      netWake_ = &wake;
      auto timer = co_await settings_.clock->sleepFor(settings_.keepAliveInterval, wake.token());
      // wake is local to this block, so the pointer is cleared as soon as the wait returns.
      netWake_ = nullptr;
      if (ctx.canceled()) {
        logCancelled();
        resetPublishers();
        co_return PassEnd::cancelled;
      }
      // True when the full interval passed. If the wait was cut short without ctx being cancelled,
      // control falls through to the event check below.
      if (timer) {
        auto alive = co_await client->KeepAlive();
        if (alive) continue;
        trace::Debug("keepalive call failed, session is not valid");
        dispatch(kEventSessionTerminated);
        co_await endSession(client, session);
        resetPublishers();
        co_return PassEnd::next;
      }
    }
    if (netEvent_) {
      std::string reason = std::move(*netEvent_);
      // Moving the text out leaves the optional set; without the reset the same event would end
      // the next session too.
      netEvent_.reset();
      trace::Debugf("tunnel received network event: '{}', terminating session", reason);
      co_await endSession(client, session);
      resetPublishers();
      co_return PassEnd::next;
    }
  }
}

Task<void> Tunnel::endSession(const TunnelPtr& client, platform::CancelSource& session) {
  // Cancelled first, so that the keeper does not add channels to a pool that is about to be
  // released.
  session.cancel();
  (void)co_await client->Logout();
  auto pool = connpool_;
  co_await pool->Release();
}

// Adds at most one channel per tick, so going from 2 to 5 takes at least three ticks. Ends when
// the pool stops, the session is cancelled or the server refuses a data connection; other failures
// wait for the next tick.
Task<Status> Tunnel::maintainPool(CancelToken session, int poolSize) {
  if (!connpool_ || !server_) co_return platform::fail("invalid (nil) connpool for server in pool maintenance func");
  // The current pool and client are read at every tick: after a Reset the
  // keeper fills the new pool.
  while (!connpool_->IsStopped()) {
    auto tick = co_await settings_.clock->sleepFor(settings_.keeperTick, session);
    if (!tick) co_return platform::ok();
    if (static_cast<int>(connpool_->PoolSize()) >= poolSize) continue;
    trace::Warn("num data connections less than max pool size, refilling");
    TunnelPtr client = server_;
    auto channel = co_await client->PoolConnect();
    // The session may have ended while the channel was being opened.
    if (session.canceled()) {
      if (channel && *channel) (void)(*channel)->close();
      co_return platform::ok();
    }
    if (!channel) {
      trace::Error(channel.error());
      if (channel.error().is(wirlet::client::ErrDataConnRefused())) {
        // Reported as a network event, so that keepSession ends the session and run makes a new
        // one; the keeper itself has no more to do.
        NetworkEvent("creating data connection failed");
        trace::Info("maintainPool() exiting...");
        co_return platform::ok();
      }
      continue;
    }
    if (!*channel) {
      trace::Error("no error but returned connection is nil");
      continue;
    }
    auto pool = connpool_;
    co_await pool->Pool(*channel, true, true);
  }
  co_return platform::ok();
}

std::vector<wirlet::PortServiceRule> Tunnel::portsWithService() const {
  std::vector<wirlet::PortServiceRule> out;
  for (const auto& rule : config_->Ports) {
    // Null rules, rules without a destination and rules with a port of 0 or less are left out of
    // the relay request.
    if (rule && !rule->Destination.empty() && rule->Port > 0) out.push_back(*rule);
  }
  return out;
}

}  // namespace qrytide::service
