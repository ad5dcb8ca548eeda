// The home pages: the HTTP overview (which also hands the static files to
// the file server), the TCP overview and the tunnel switch.
#include "modules/dashboard/dashboard.h"
#include "modules/trace/trace.h"
#include "platform/http/reply.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

bool isAssetPath(std::string_view path) {
  for (std::string_view prefix : {"/css", "/js", "/images", "/fa"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Task<Status> Dashboard::notBuilt(http::ResponseWriter& w, http::Request& r) { co_return co_await http::notFound(w); }

Task<Status> Dashboard::overview(http::ResponseWriter& w, http::Request& r) {
  if (isAssetPath(r.url.path)) co_return co_await assetsHandler_->serveHttp(w, r);
  if (!config_ || !config_->IsValid()) co_return co_await http::redirect(w, r, "/config/", 302);
  co_return co_await notBuilt(w, r);
}

Task<Status> Dashboard::tcpOverview(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("tcpOverview(): " + r.url.path);
  co_return co_await notBuilt(w, r);
}

Task<Status> Dashboard::toggle(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  trace::Debug("toggle(): " + r.url.path);
  if (online_) {
    if (Tun) (void)co_await Tun->Shutdown();
    online_ = false;
  } else {
    if (Tun) (void)Tun->Start();
    // Only the tunnel's set-up event marks it online.
    for (int step = 0; step < kToggleWaitSteps && !online_; ++step) {
      (void)co_await settings_.clock->sleepFor(kToggleWaitStep);
    }
  }
  co_return co_await http::redirect(w, r, "/", 302);
}

Task<Status> Dashboard::logout(http::ResponseWriter& w, http::Request& r) {
  api::ClearAuthentication(w, r);
  co_return co_await http::redirect(w, r, "/login", 302);
}

Task<Status> Dashboard::login(http::ResponseWriter& w, http::Request& r) { co_return co_await notBuilt(w, r); }

}  // namespace qrytide::dashboard
