// The set-up routes under "/api/client/v1.0/": a program configures the
// tunnel from a service auth token, from a self-hosted registration or from
// a configuration file, or terminates it, without the setup pages. They
// answer to the API key alone (the gate's rule for every "/api" path),
// always with status 200 and a BasicResponse; they run under the wizard's
// setupMu_, after the request's body has been read.
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/dashboard_impl.h"
#include "modules/dashboard/json_reply.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/deadline.h"
#include "platform/output.h"
#include "qrytide/config.h"
#include "qrytide/endpoint.h"
#include "quarrytide/client.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kInternalError = "internal system error";
constexpr std::string_view kBadServiceEndpoint = "bad service endpoint";
constexpr std::string_view kNoRegion = "no region returned";
constexpr std::string_view kNotSupported = " method is not supported";
constexpr std::string_view kNotMultipart = "content-Type is not multipart/form-data";
constexpr std::string_view kNotImplemented = "API endpoint is not implemented";
constexpr std::string_view kTerminated = "tunnel terminated";

// The body of the token and self-hosted routes; a body that does not decode
// is logged.
Task<bool> readSetupRequest(http::Request& r, ConfigWithServerRequest& request) {
  auto decoded = co_await readJSON(r, request);
  if (decoded) co_return true;
  trace::Error("request coding error " + decoded.error().message());
  co_return false;
}

}  // namespace

Task<Status> Dashboard::finishSetupAPI(http::ResponseWriter& w, bool saved) {
  if (!saved) {
    if (auto written = co_await saveConfig(); !written) {
      trace::Debug(written.error());
      const std::string failure = couldNotUpdate(written.error());
      co_return co_await writeFailure(w, failure);
    }
  }
  trace::Debug("saved new configuration file");
  if (Tun) (void)co_await Tun->Reset(config_);
  co_return co_await writeSuccess(w);
}

Task<Status> Dashboard::configWithAuthTokenAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  ConfigWithServerRequest request;
  const bool decoded = co_await readSetupRequest(r, request);
  if (!decoded) co_return co_await writeFailure(w, kInternalError);
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());

  // The endpoint serves this call only: the configuration keeps its own,
  // which still wins when it names one.
  if (!request.ServiceEndpoint.empty()) {
    platform::print("req.ServiceEndpoint: {}\n", request.ServiceEndpoint);
    if (auto st = SetServiceEndpoint(request.ServiceEndpoint); !st) {
      trace::Error("custom service endpoint error " + st.error().message());
      co_return co_await writeFailure(w, kBadServiceEndpoint);
    }
  }
  if (auto st = co_await initServiceClient(); !st) {
    trace::Error("initializing Quarrytide client failed: " + st.error().message());
    co_return co_await writeFailure(w, kBadServiceEndpoint);
  }

  // A program that names its tunnel gets that name, not the one last typed
  // into the setup form.
  quarrytide::ClientInitTokenRequest init{.Token = request.Token,
                                          .Hostname = request.TunHostname,
                                          .Name = request.TunName.empty() ? tunName : request.TunName};
  auto named = co_await signInWithToken(std::move(init));
  if (!named) co_return co_await writeFailure(w, named.error());
  // Key and host name stay in memory, unsaved, until a region is joined.
  if (named->empty()) co_return co_await writeFailure(w, kNoRegion);
  region = std::move(*named);
  if (auto joined = co_await joinRegion(); !joined) co_return co_await writeFailure(w, joined.error());
  if (auto saved = co_await saveConfig(); !saved) {
    trace::Error("Error: saving configuration: " + saved.error().message());
    co_return co_await writeFailure(w, saved.error());
  }
  co_return co_await finishSetupAPI(w, true);
}

Task<Status> Dashboard::configWithServerAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  ConfigWithServerRequest request;
  const bool decoded = co_await readSetupRequest(r, request);
  if (!decoded) co_return co_await writeFailure(w, kInternalError);
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());

  // Certificates checked; DNS-over-HTTPS off whatever the configuration
  // says.
  auto client = co_await wirlet::client::newTunnelWithURI("https://" + request.Hostname, false, false);
  if (!client) {
    trace::Error("server client initialization error " + client.error().message());
    co_return co_await writeFailure(w, client.error());
  }
  wirlet::RegisterRequest registration{
      .Token = request.Token, .ID = request.UserID, .Hostname = request.TunHostname, .Name = request.TunName};
  auto registered = co_await registerTunnel(*client, request.Hostname, std::move(registration));
  if (!registered) co_return co_await writeFailure(w, registered.error());
  co_return co_await finishSetupAPI(w, false);
}

Task<Status> Dashboard::configWithImportAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  const std::string method = relay::upper(r.method);
  if (method != "POST") {
    const std::string refusal = method + std::string(kNotSupported);
    co_return co_await writeFailure(w, refusal);
  }
  if (!r.header.get("Content-Type").starts_with("multipart/form-data")) {
    co_return co_await writeFailure(w, kNotMultipart);
  }
  // The upload arrives before the set-up turn is taken, within the time the
  // API gives a body: a slow sender holds up no other set-up.
  auto read = co_await platform::withTimeout(readImportForm(r), api::kBodyReadTime);
  Status imported = read;
  if (imported) {
    auto turn = co_await setupMu_.lock();
    if (!turn) co_return platform::fail(turn.error());
    imported = co_await configTunWithImport(r);
    if (imported) co_return co_await finishSetupAPI(w, false);
  }
  trace::Error(imported.error());
  co_return co_await writeFailure(w, imported.error());
}

Task<Status> Dashboard::terminateTunAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  auto terminated = co_await terminateTunEx();
  if (!terminated) co_return co_await writeFailure(w, terminated.error());
  co_return co_await writeSuccess(w, kTerminated);
}

Task<Status> Dashboard::configWithLoginAPI(http::ResponseWriter& w, http::Request& r) {
  co_return co_await writeFailure(w, kNotImplemented);
}

}  // namespace qrytide::dashboard
