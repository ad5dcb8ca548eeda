#include "modules/service/tunnel.h"

#include "modules/trace/trace.h"

namespace qrytide::service {

using platform::Status;
using platform::Task;

Tunnel::Tunnel(platform::Executor ex, TunnelSettings settings) : ex_(std::move(ex)), settings_(std::move(settings)) {}

Tunnel::~Tunnel() = default;

Task<Status> Tunnel::Init(Configuration* config) {
  if (!config) co_return platform::fail("invalid (nil) configuration");
  if (connpool_) co_return platform::fail("tunnel object previous initialized");
  state_ = kInitialised;
  config_ = config;
  callbacks_.clear();
  netEvent_.reset();
  setConnectionOpts();
  // The pool exists before the rules are registered (which waits for key
  // pairs to be read), so a second Init meanwhile is refused.
  tunResolver_ = std::make_shared<resolver::Tunnel>(ex_);
  connpool_ = tunnel::NewConnPool(tunResolver_, settings_.pool);
  co_await registerRules(tunResolver_, config);
  co_return platform::ok();
}

void Tunnel::setConnectionOpts() {
  reconnectInterval_ = kDefaultReconnectInterval;
  reconnectAttempts_ = kUnlimitedAttempts;
  if (const auto& r = config_->Reconnection) {
    if (r->Interval > 0) reconnectInterval_ = r->Interval;
    // A negative budget means no limit, as 0 does.
    if (r->Attempts > 0) reconnectAttempts_ = r->Attempts;
  }
}

Task<void> Tunnel::registerRules(std::shared_ptr<resolver::Tunnel> handle, Configuration* config) {
  // The rules concerned are not routable; the rest still are.
  if (auto st = co_await handle->Init(config->Ports, config->Https); !st) {
    trace::Warnf("traffic rules not registered: {}", st.error().message());
  }
}

Task<Status> Tunnel::Reset(Configuration* config) {
  auto locked = co_await resetMutex_.lock();
  if (!locked) co_return platform::fail(locked.error());
  if (!config) co_return platform::fail("invalid (nil) configuration");
  // The new pool is in place before the old one is released, so that the
  // pool keeper never finds a stopped pool and gives up on the session.
  auto handle = std::make_shared<resolver::Tunnel>(ex_);
  co_await registerRules(handle, config);
  auto old = connpool_;
  config_ = config;
  tunResolver_ = std::move(handle);
  connpool_ = tunnel::NewConnPool(tunResolver_, settings_.pool);
  if (old) co_await old->Release();
  co_return platform::ok();
}

Status Tunnel::Start() {
  if (state_ == kStarted) return platform::ok();
  state_ = kStarted;
  cancel_ = platform::CancelSource();
  auto self = shared_from_this();
  loopTask_.spawn(ex_, [](std::shared_ptr<Tunnel> t, platform::CancelToken ctx) -> Task<void> {
    (void)co_await t->run(std::move(ctx));  // the loop reports nothing further
  }(self, cancel_.token()), "tunnel session loop");
  writerTask_.spawn(ex_, [](std::shared_ptr<Tunnel> t, platform::CancelToken ctx) -> Task<void> {
    co_await t->saveMetrics(std::move(ctx));
  }(self, cancel_.token()), "tunnel metrics writer");
  return platform::ok();
}

Task<Status> Tunnel::Shutdown() {
  if (state_ != kStarted || shuttingDown_) co_return platform::fail("tunnel is not in started state");
  co_await shutdown(false);
  co_return platform::ok();
}

Task<void> Tunnel::shutdown(bool fromLoop) {
  auto self = shared_from_this();  // a callback may drop the last other owner
  shuttingDown_ = true;
  cancel_.cancel();
  // The session loop never waits for itself.
  if (!fromLoop) (void)co_await loopTask_.wait();
  (void)co_await writerTask_.wait();
  if (server_) {
    auto pool = connpool_;
    co_await pool->Release();
    (void)co_await wirlet::client::Logout(server_);
  }
  state_ = kStopped;
  shuttingDown_ = false;
  dispatch(kEventShutdown);
}

Task<Status> Tunnel::Restart() {
  auto st = co_await Shutdown();
  if (!st) trace::Warn(st.error());
  co_return Start();
}

void Tunnel::on(std::string_view event, TunEventFunc fn) {
  auto it = callbacks_.find(event);
  if (it == callbacks_.end()) it = callbacks_.emplace(std::string(event), std::vector<TunEventFunc>{}).first;
  it->second.push_back(std::move(fn));
}

void Tunnel::dispatch(std::string_view event, const TunEventPayload& payload) {
  // A copy: a callback may register further callbacks while the list runs.
  std::vector<TunEventFunc> list;
  if (auto it = callbacks_.find(event); it != callbacks_.end()) list = it->second;
  for (const auto& fn : list) fn(payload);
}

void Tunnel::initNetworkEvent() {
  // A reason placed between two sessions belongs to neither: it is dropped.
  netEvent_.reset();
  netEventSubmit_ = true;
}

void Tunnel::NetworkEvent(std::string reason) {
  if (state_ != kStarted || !netEventSubmit_) return;
  netEventSubmit_ = false;
  netEvent_ = std::move(reason);
  if (netWake_) netWake_->cancel();
}

void Tunnel::resetPublishers() {
  auto list = publishers_;
  for (const auto& p : list) p->Reset();
}

Task<platform::Result<wirlet::client::TunnelPtr>> Tunnel::GetServerConnection() {
  co_return co_await connect({});
}

Task<platform::Result<wirlet::client::TunnelPtr>> Tunnel::connect(platform::CancelToken ctx) {
  if (!config_) co_return platform::fail("invalid (nil) configuration");
  ServerConnectionOptions o;
  o.tlsInsecure = TLSInsecure;
  o.socks5Address = SOCKS5Address;
  o.socks5Auth = SOCKS5Auth;
  o.clock = settings_.clock;
  o.tryPause = settings_.reachabilityPause;
  o.cancel = std::move(ctx);
  co_return co_await getServerConnection(*config_, std::move(o));
}

}  // namespace qrytide::service
