/*
 * Runs the web pages beside the tunnel: it registers page routes on the API resolver, tracks
 * whether the tunnel is online and keeps the network and uptime monitors in step with it. Init
 * stores the configuration and hooks the tunnel's events, so Tun has to be set before it; Start
 * then installs the middleware and the routes. Tunnel callbacks and page handlers hold the
 * dashboard through weak pointers, so neither extends its life. A page request passes the
 * configuration check, where its route asks for one, before the member handler runs.
 */
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/dashboard_impl.h"

#include <algorithm>

#include "modules/api/auth.h"
#include "modules/dashboard/assets.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/templates.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"
#include "vemo/password/password.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {
constexpr int kNew = 0, kInitialised = 1, kStarted = 2, kStopped = 3;
}  // namespace

Dashboard::Dashboard(platform::Executor ex, DashboardSettings settings)
    : ex_(std::move(ex)), settings_(settings) {}

Dashboard::~Dashboard() = default;

Status Dashboard::Init(Configuration* config) {
  if (!config) return platform::fail("invalid (nil) configuration");
  config_ = config;
  configPath_ = config->ConfigPath;
  state_ = kInitialised;
  registerCallbacks();
  initMonitors();
  return platform::ok();
}

void Dashboard::registerCallbacks() {
  if (!Tun) return;
  // The tunnel outlives nothing here: its callbacks hold the dashboard weakly.
  auto weak = weak_from_this();
  // Wraps a callback so that it ignores the event payload and does nothing once the dashboard is
  // gone.
  auto with = [weak](auto fn) {
    return [weak, fn](const service::TunEventPayload&) {
      if (auto self = weak.lock()) fn(*self);
    };
  };
  Tun->OnDisconnect(with([](Dashboard& d) { d.online_ = false; }));
  Tun->OnSetupEvent(with([](Dashboard& d) {
    d.online_ = true;
    // The dashboard is passed as a parameter, not captured: the coroutine frame keeps its
    // parameters, while captures would die with the lambda temporary at the end of this statement.
    platform::spawn(d.ex_, [](std::shared_ptr<Dashboard> self) -> Task<void> {
      co_await self->updateServerAddrs();
    }(d.shared_from_this()), "dashboard server addresses");
  }));
  Tun->OnSessionTerminated(with([](Dashboard& d) { d.online_ = false; }));
  Tun->OnShutdownEvent(with([](Dashboard& d) { d.online_ = false; }));
  Tun->OnSetupEvent(with([](Dashboard& d) { d.restartMonitors(); }));
  Tun->OnSessionTerminated(with([](Dashboard& d) { d.stopMonitors(); }));
}

void Dashboard::restartMonitors() {
  // Each restart begins a new watch generation; the old task ends at its
  // next wait, so one watch task per monitor keeps running.
  if (netMonitor_) {
    (void)netMonitor_->Shutdown();
    (void)netMonitor_->Start();
  }
  if (connMonitor_) {
    (void)connMonitor_->Shutdown();
    (void)connMonitor_->Start();
  }
}

void Dashboard::stopMonitors() {
  if (netMonitor_) (void)netMonitor_->Shutdown();
  if (connMonitor_) (void)connMonitor_->Shutdown();
}

void Dashboard::initMonitors() {
  // The old monitors are shut down and released before the settings are read, so an interval now
  // at 0 leaves its monitor pointer null, which restartMonitors and stopMonitors skip.
  if (!config_) return;
  if (Tun) Tun->ResetEventPublishers();
  if (netMonitor_) (void)netMonitor_->Shutdown();
  if (connMonitor_) (void)connMonitor_->Shutdown();
  netMonitor_.reset();
  connMonitor_.reset();

  // Registers an initialised monitor with the tunnel and starts it when the
  // tunnel runs; a monitor that fails to initialise is logged and dropped.
  auto adopt = [&](auto monitor, Status initialised, std::string_view what) {
    if (!initialised) {
      trace::Error(initialised.error().message());
      return decltype(monitor){};
    }
    if (Tun) Tun->SetEventPublisher(monitor);
    trace::Debug(what);
    if (Tun && Tun->IsStarted()) (void)monitor->Start();
    return monitor;
  };
  if (config_->NetMonInterval > 0) {
    // An interval of 0 or less turns the monitor off; a positive one below the minimum is raised
    // to it.
    auto m = service::NewNetMonitor(ex_, std::max(config_->NetMonInterval, kMinNetMonInterval), settings_.clock);
    m->Tun = Tun;
    netMonitor_ = adopt(m, m->Init(config_), "initialized network change monitor");
  }
  if (config_->UptimeInterval > 0) {
    // A limit of 0 or less counts as unset and takes the default.
    int failures = config_->MaxUptimeFailure > 0 ? config_->MaxUptimeFailure : kDefaultUptimeFailures;
    auto m = service::NewConnMonitor(ex_, std::max(config_->UptimeInterval, kMinUptimeInterval), failures,
                                     settings_.clock);
    m->Tun = Tun;
    connMonitor_ = adopt(m, m->Init(config_), "initialized uptime monitor");
  }
}

Status Dashboard::Start() {
  if (state_ == kStarted) return platform::ok();
  // The template set is loaded here only to see that it can be: a failure ends Start before any
  // route is registered and leaves the state unchanged.
  auto set = (settings_.templates ? settings_.templates : &defaultTemplates)();
  if (!set) return platform::fail(set.error());
  if (APIResolver) {
    auto gate = api::NewAuthMiddleware(config_);
    // A page refused as cross-site gets the error page, not the API's JSON.
    gate->SetPageRefusal([](http::ResponseWriter& w, http::Request&) -> Task<Status> {
      co_return co_await serveErrorEx(w, 403, api::kCrossSiteRefused);
    });
    APIResolver->UseMiddleware(gate->Bind());
    for (const auto& route : routes()) {
      http::HandlerFunc fn = bind(route.handler);
      // The check wraps the bound handler, so it runs first and can redirect without the page
      // handler being called.
      if (route.valid) fn = validate(std::move(fn));
      std::vector<std::string> patterns(route.patterns.begin(), route.patterns.end());
      if (route.actsOnGet) {
        for (const auto& p : patterns) api::AddStateChangingRoute(p);
      }
      auto st = patterns.size() == 1 ? APIResolver->HandleFunc(patterns[0], std::move(fn))
                                     : APIResolver->HandleFuncEx(patterns, std::move(fn));
      // A route that fails to register is logged and the rest still go in; Start does not fail for
      // it.
      if (!st) trace::Error(st.error().message());
    }
  }
  auto dir = assetsDir();
  if (!dir) return platform::fail(dir.error());
  assetsHandler_ = assetsHandler(std::move(*dir));
  state_ = kStarted;
  return platform::ok();
}

Status Dashboard::Shutdown() {
  if (state_ == kStopped) return platform::ok();
  // Only a started dashboard can be stopped: a call before Start fails, while a second Shutdown
  // returns ok.
  if (state_ != kStarted) return platform::fail("dashboard service not in started state");
  state_ = kStopped;
  return platform::ok();
}

http::HandlerFunc Dashboard::bind(Member handler) const {
  // The router outlives nothing here either: a request after the dashboard
  // is gone fails (and is answered 500).
  return [weak = weak_from_this(), handler](http::ResponseWriter& w, http::Request& r) -> Task<Status> {
    // In this const method weak_from_this yields a pointer to const, and the cast lets the
    // non-const member handler be called.
    auto self = std::const_pointer_cast<Dashboard>(weak.lock());
    if (!self) co_return platform::fail("dashboard is gone");
    co_return co_await ((*self).*handler)(w, r);
  };
}

http::HandlerFunc Dashboard::validate(http::HandlerFunc handler) const {
  return [weak = weak_from_this(), handler = std::move(handler)](http::ResponseWriter& w,
                                                                 http::Request& r) -> Task<Status> {
    auto self = weak.lock();
    // With the dashboard gone the check is skipped and the wrapped handler runs, which reports
    // that failure itself.
    if (self && self->config_ && !self->config_->IsValid()) {
      co_return co_await http::redirect(w, r, "/config/", 302);
    }
    co_return co_await handler(w, r);
  };
}

// Hashes on a worker so that the iterations do not hold up the event loop; the job owns the
// secret, so nothing in it refers to the caller's string.
Task<platform::Result<std::string>> hashOnWorker(std::string secret, int iterations) {
  auto job = [secret = std::move(secret), iterations]() -> platform::Result<std::string> {
    QRY_TRY(auto hashed, vemo::password::Hash(secret, iterations));
    return std::move(hashed.text);
  };
  co_return co_await platform::offload(std::move(job));
}

}  // namespace qrytide::dashboard
