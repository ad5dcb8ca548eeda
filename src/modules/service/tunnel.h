// The supervised tunnel session: the client's one session with its edge
// server. Tunnel owns the data-channel pool and the flow-table handle that
// resolves the pool's inbound streams, runs the session loop (log in, open
// the first channel, have the edge server make the relays, keep the session
// alive, start again after a failure) and a metrics writer between Start and
// Shutdown, and tells the rest of the program what happens through named
// events.
//
//   auto tun = std::make_shared<service::Tunnel>(ex);
//   co_await tun->Init(&DefaultConfig());
//   tun->OnSetupEvent([](const service::TunEventPayload& p) { ... });
//   tun->Start();
//   ...
//   co_await tun->Shutdown();
//
// A Tunnel lives on the loop: every operation is called there and none needs
// a lock. Callbacks run on the task that publishes the event, one after
// another; a callback that must wait starts a task of its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/api/interfaces.h"
#include "modules/resolver/tunnel.h"
#include "modules/service/lifecycle.h"
#include "modules/service/metrics.h"
#include "modules/service/server_connection.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/loop.h"
#include "platform/sync.h"
#include "platform/task_group.h"
#include "qrytide/config.h"
#include "tunnel/pool.h"
#include "wirlet/client/tunnel.h"
#include "wirlet/session.h"

namespace qrytide::service {

// The event names callbacks are registered under.
inline constexpr std::string_view kEventDisconnect = "disconnect";
inline constexpr std::string_view kEventConnect = "connect";
inline constexpr std::string_view kEventConnectFailure = "connectFailure";
inline constexpr std::string_view kEventShutdown = "tunShutdown";
inline constexpr std::string_view kEventSetup = "tunSetup";
inline constexpr std::string_view kEventSessionTerminated = "sessionTerminated";
inline constexpr std::string_view kEventRefillPool = "refillPool";
inline constexpr std::string_view kEventReconnectTerminated = "reconnectTerminated";

// What a callback receives: nothing, the previous session a login reported
// ("sessionTerminated"), the edge server's relay reply ("tunSetup"), or the
// error of a failed relay request ("tunSetup").
using TunEventPayload = std::variant<std::monostate, wirlet::TunSession, wirlet::RelayResponse, platform::Error>;
using TunEventFunc = std::function<void(const TunEventPayload&)>;

// A monitor the session loop resets whenever a session ends.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual void Reset() = 0;
};

// What the monitors ask of the tunnel: end the current session, or shut the
// tunnel down and start it again. Tunnel implements it.
class TunnelControl {
 public:
  virtual ~TunnelControl() = default;
  virtual void NetworkEvent(std::string reason) = 0;
  virtual platform::Task<platform::Status> Restart() = 0;
};

// The fixed timings of the session, and the options of the pools it makes.
// Tests shorten them or drive them with a FakeClock.
struct TunnelSettings {
  // Every pause and timer of the loop, the pool keeper and the reachability
  // tries is measured on this clock.
  platform::Clock* clock = &platform::steadyClock();
  std::chrono::nanoseconds keepAliveInterval = std::chrono::seconds(25);
  std::chrono::nanoseconds keeperTick = std::chrono::seconds(5);
  // Between failed reachability tries of the edge server.
  std::chrono::nanoseconds reachabilityPause = std::chrono::seconds(1);
  tunnel::PoolOptions pool;
};

// Reconnection defaults: a pause below 1 s means 30 s, and no attempt budget.
inline constexpr int kDefaultReconnectInterval = 30;
inline constexpr int kUnlimitedAttempts = -1;

class Tunnel : public std::enable_shared_from_this<Tunnel>, public TunnelControl, public api::TunService {
 public:
  explicit Tunnel(platform::Executor ex, TunnelSettings settings = {});
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Takes the configuration (shared, not owned), forgets callbacks registered
  // before, reads the reconnection settings once, registers the rules' flows
  // and makes the pool. "invalid (nil) configuration"; "tunnel object
  // previous initialized" once a pool exists.
  platform::Task<platform::Status> Init(Configuration* config);
  // Swaps in a new configuration, flow-table handle and pool, then releases
  // the old pool. Resets run one at a time; the state is not touched.
  platform::Task<platform::Status> Reset(Configuration* config);
  // Starts the session loop and the metrics writer unless already started.
  platform::Status Start() override;
  // Stops both tasks, releases the pool and logs out when a login succeeded,
  // then publishes "tunShutdown". "tunnel is not in started state" when not
  // started, or while another shutdown is in progress.
  platform::Task<platform::Status> Shutdown() override;
  // Shutdown (its error logged as a warning), then Start.
  platform::Task<platform::Status> Restart() override;

  // 0 new, 1 initialised, 2 started, 3 stopped.
  int State() const { return state_; }
  void SetState(int state) { state_ = state; }
  bool IsStarted() const { return state_ == kStarted; }

  tunnel::ConnPoolPtr GetConnPool() const { return connpool_; }
  // One record per entry of the pool's metric list, in its order; none
  // without a pool.
  std::vector<ConnMetric> GetConnectionMetrics() const;
  std::shared_ptr<resolver::Tunnel> GetTunResolver() const { return tunResolver_; }
  int KeepAliveInterval() const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(settings_.keepAliveInterval).count());
  }
  int ReconnectAttempts() const { return reconnectAttempts_; }
  int ReconnectInterval() const { return reconnectInterval_; }

  void SetEventPublisher(std::shared_ptr<EventPublisher> publisher) { publishers_.push_back(std::move(publisher)); }
  void ResetEventPublishers() { publishers_.clear(); }
  std::vector<std::shared_ptr<EventPublisher>> GetEventPublisher() const { return publishers_; }

  void OnDisconnect(TunEventFunc fn) { on(kEventDisconnect, std::move(fn)); }
  void OnConnect(TunEventFunc fn) { on(kEventConnect, std::move(fn)); }
  void OnConnectFailure(TunEventFunc fn) { on(kEventConnectFailure, std::move(fn)); }
  void OnShutdownEvent(TunEventFunc fn) { on(kEventShutdown, std::move(fn)); }
  void OnSetupEvent(TunEventFunc fn) { on(kEventSetup, std::move(fn)); }
  void OnSessionTerminated(TunEventFunc fn) { on(kEventSessionTerminated, std::move(fn)); }
  void OnRefillPool(TunEventFunc fn) { on(kEventRefillPool, std::move(fn)); }
  void OnReconnectTerminated(TunEventFunc fn) { on(kEventReconnectTerminated, std::move(fn)); }

  // Asks the session loop to end the current session. Never waits; at most
  // one reason per session gets through, the rest are dropped.
  void NetworkEvent(std::string reason) override;

  // The process's edge-session client, logged in (see server_connection.h),
  // made from this tunnel's configuration and the outbound settings.
  platform::Task<platform::Result<wirlet::client::TunnelPtr>> GetServerConnection();

 private:
  enum class PassEnd { next, cancelled };

  // The session loop's form: the pauses between tries watch the cancellation.
  platform::Task<platform::Result<wirlet::client::TunnelPtr>> connect(platform::CancelToken ctx);
  void on(std::string_view event, TunEventFunc fn);
  void dispatch(std::string_view event, const TunEventPayload& payload = {});
  void setConnectionOpts();
  // Registers the configuration's rules in the flow table (their errors
  // logged).
  platform::Task<void> registerRules(std::shared_ptr<resolver::Tunnel> handle, Configuration* config);
  void initNetworkEvent();
  void resetPublishers();

  // The session loop and its passes (session.cpp).
  platform::Task<platform::Status> run(platform::CancelToken ctx);
  platform::Task<PassEnd> pass(platform::CancelToken ctx);
  platform::Task<PassEnd> keepSession(platform::CancelToken ctx, const wirlet::client::TunnelPtr& server,
                                      platform::CancelSource& session);
  platform::Task<void> endSession(const wirlet::client::TunnelPtr& server, platform::CancelSource& session);
  platform::Task<platform::Status> maintainPool(platform::CancelToken session, int poolSize);
  std::vector<wirlet::PortServiceRule> portsWithService() const;
  // The metrics writer (metrics.cpp): every 300 s, or 5 s with "debug" on,
  // "metrics.json" in the configuration folder is replaced with the current
  // records; the first write comes one interval after Start.
  platform::Task<void> saveMetrics(platform::CancelToken ctx);
  // The shutdown itself; from the session loop it waits for the writer only.
  platform::Task<void> shutdown(bool fromLoop);

  platform::Executor ex_;
  TunnelSettings settings_;
  wirlet::client::TunnelPtr server_;
  tunnel::ConnPoolPtr connpool_;
  std::shared_ptr<resolver::Tunnel> tunResolver_;
  Configuration* config_ = nullptr;
  int state_ = kNew;
  bool shuttingDown_ = false;
  platform::CancelSource cancel_;
  platform::TaskGroup loopTask_;
  platform::TaskGroup writerTask_;
  platform::Mutex resetMutex_;
  // The one-slot hand-off of a network-event reason to the session loop, the
  // flag that lets one through per session, and the wake-up of the loop's
  // wait between keep-alives.
  std::optional<std::string> netEvent_;
  bool netEventSubmit_ = false;
  platform::CancelSource* netWake_ = nullptr;
  std::vector<std::shared_ptr<EventPublisher>> publishers_;
  int reconnectAttempts_ = kUnlimitedAttempts;
  int reconnectInterval_ = kDefaultReconnectInterval;
  std::map<std::string, std::vector<TunEventFunc>, std::less<>> callbacks_;
};

}  // namespace qrytide::service
