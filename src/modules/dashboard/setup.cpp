// The setup wizard under "/config": the setup form with its five ways to a
// tunnel (service login, single sign-on, auth token, self-hosted
// registration, import), the region page, the protection page, and
// "/terminate", which takes a complete configuration back to an empty one.
// Every step that succeeds saves the file and resets the service tunnel on
// the new configuration; none starts the tunnel.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/dashboard_impl.h"
#include "modules/dashboard/render.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/http/form.h"
#include "platform/http/reply.h"
#include "platform/output.h"
#include "qrytide/config_file.h"
#include "qrytide/endpoint.h"
#include "quarrytide/client.h"
#include "vemo/password/password.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kConfigureTitle = "Quarrytide - Configure Tunnel";
constexpr std::string_view kRegionTitle = "Quarrytide - Select Region";
constexpr std::string_view kAuthTitle = "Quarrytide - Configure Authentication";
// What an uploaded configuration may hold in memory; larger posts are refused.
constexpr std::size_t kSetupFormMemory = 10485760;

// The setup form's values: a multipart body's with the query's ahead of
// them, else a URL-encoded body's alone; none when neither parses.
Task<std::optional<http::Values>> readSetupForm(http::Request& r) {
  // Parsing the media type splits off parameters such as the boundary, so "multipart/form-data;
  // boundary=x" still compares equal to the bare type.
  auto type = http::parseMediaType(r.header.get("Content-Type"));
  if (type && type->type == "multipart/form-data") {
    (void)co_await http::parseMultipartForm(r, kSetupFormMemory);
    // The parser's own status is dropped above. What decides is whether it left both the multipart
    // form and the merged values on the request.
    if (!r.multipartForm || !r.form) co_return std::nullopt;
    co_return *r.form;
  }
  if (!co_await http::parseForm(r)) co_return std::nullopt;
  co_return r.postForm.value_or(http::Values{});
}

// The first non-empty value of the field: the form holds some names once
// per tab, hidden tabs included.
std::string firstNonEmpty(const http::Values& values, std::string_view key) {
  // A missing field and a field with only blank values both come back as an empty string, so
  // callers cannot tell them apart. With two tabs that post "" and "abc" under one name, the
  // result is "abc".
  if (const auto* all = values.values(key)) {
    for (const auto& v : *all) {
      if (!v.empty()) return v;
    }
  }
  return {};
}

// A refused sign-in carries the service's own words when it replied.
Status signInFailure(const quarrytide::IdentAuthResult& result) {
  // Callers come here only after result.error has tested as failed. Both branches then give a
  // failed Status, which is why signInWithToken can call error() on the result without a check.
  if (!result.reply) return result.error;
  return platform::fail(result.reply->Error);
}

// Two failures as one text, a line each.
std::string joined(std::string_view what, const platform::Error& cause) {
  return fmt::format("{}\n{}", what, cause.message());
}

// Regions in the order of their first server that takes tunnels and runs.
std::vector<std::string> offeredRegions(const std::vector<quarrytide::Server>& servers) {
  std::vector<std::string> regions;
  for (const auto& s : servers) {
    // A limit of zero or less means no limit. A server with limit 50 and 50 tunnels has no room,
    // one with 50 and 49 has, and one with 0 and 400 has too.
    const bool room = s.MaxTunnels <= 0 || s.MaxTunnels != s.NumTunnels;
    if (!room || !s.IsActive()) continue;
    // The linear search keeps the service's order, which a sorted set would lose: usable servers
    // in eu, us, eu give eu, us.
    if (std::find(regions.begin(), regions.end(), s.Region) == regions.end()) regions.push_back(s.Region);
  }
  return regions;
}

// The top-level keys of a JSON object, lower-cased (the decoder matches keys
// ignoring case).
std::vector<std::string> objectKeys(std::string_view text) {
  // Text that does not decode, or that decodes to something other than an object, gives an empty
  // list, so the caller then clears nothing.
  std::vector<std::string> keys;
  platform::json::Value value;
  if (!platform::json::decode(text, value) || !value.is_object()) return keys;
  for (const auto& [key, _] : value.items()) keys.push_back(relay::lower(key));
  return keys;
}

// Builds the protection page for both its first showing and its return after a failure. The page
// is taken by value, so the error is set on a copy, and an empty error text means there is none to
// show.
View authView(Page page, std::string_view error) {
  page.Errors.emplace();
  if (!error.empty()) page.SetError("authError", std::string(error));
  View v = pageView(page);
  v.text("AuthError", page.Error("authError"));
  v.flag("HasAuthError", !error.empty());
  return v;
}

}  // namespace

// Writes the configuration on a worker thread. The snapshot is taken while the job is built,
// before the switch of threads, so the worker works on the snapshot and does not read config_
// while other code may change it.
Task<Status> Dashboard::saveConfig() {
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  auto job = [snapshot = config_->Snapshot()] { return snapshot.Write(); };
  auto written = co_await platform::offload(std::move(job));
  co_return written;
}

// Shared with finishSetupAPI, so a failed write reads the same on the wizard's error page and in
// an API reply.
std::string couldNotUpdate(const platform::Error& saveFailure) {
  return fmt::format("Error: could not update configuration file - {}", saveFailure.message());
}

// Points the service client at the configured endpoint and must run before a sign-in. The endpoint
// and the DNS setting are copied into the job, and an endpoint that cannot be resolved to scheme,
// host and port ends the call before any work is handed to a worker.
Task<Status> Dashboard::initServiceClient() {
  QRY_CO_TRY(auto hp, GetServiceHostPort(config_->ServiceEndpoint));
  auto job = [hp, doh = config_->UseDOH] { return quarrytide::Init(hp.scheme, hp.host, hp.port, doh); };
  auto st = co_await platform::offload(std::move(job));
  co_return st;
}

// Makes the endpoint typed into the form the configured one, then sets up the client from it. It
// reads the serviceEndpoint member, so configureNewTun has to fill that first.
Task<Status> Dashboard::applyServiceEndpoint() {
  if (!serviceEndpoint.empty()) {
    // Checked before it is stored: a refused endpoint returns here and config_ keeps the one it
    // had.
    QRY_CO_CHECK(SetServiceEndpoint(serviceEndpoint));
    config_->ServiceEndpoint = serviceEndpoint;
  } else {
    // A blank field is a choice too. It removes an endpoint left by an earlier attempt, which
    // initServiceClient would otherwise go on using.
    config_->ServiceEndpoint.clear();
  }
  co_return co_await initServiceClient();
}

Task<Status> Dashboard::configTun(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("configTun() invoked");
  // The setup form is for an incomplete configuration only. A complete one has to go through
  // terminateTunEx before the form can be reached again.
  if (config_ && config_->IsValid()) co_return co_await http::redirect(w, r, "/", 302);
  const std::string method = relay::upper(r.method);
  if (method == "POST") co_return co_await configureNewTun(w, r);
  if (method != "GET") co_return platform::ok();
  const View v = pageView(framePage(kConfigureTitle, kMenuNone));
  co_return co_await renderPage(w, "configure", v);
}

// Handles the posted setup form: it takes the setup turn, copies the fields into members, prepares
// the configuration file's place, runs the chosen step, then saves and resets the tunnel. The
// steps change config_ in memory only or save early, so the common save at the end is what
// completes each of them.
Task<Status> Dashboard::configureNewTun(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("configureNewTun() invoked");
  // Holds the dashboard alive while this coroutine is suspended, since its members are used after
  // every co_await.
  auto self = shared_from_this();
  // The form fields below are members that the steps read later, across suspensions. The turn is
  // held until this coroutine returns, so a second post cannot overwrite them halfway through a
  // step.
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  auto values = co_await readSetupForm(r);
  if (!values) co_return co_await serveErrorEx(w, 302, "Failed to parse form");
  const std::string choice = values->get("login");
  // Each field is assigned on every post, also when it is blank, so a value from an earlier
  // attempt does not reach this one.
  email = firstNonEmpty(*values, "email");
  password = firstNonEmpty(*values, "password");
  token = firstNonEmpty(*values, "token");
  serverHostname = firstNonEmpty(*values, "hostname");
  serviceEndpoint = firstNonEmpty(*values, "serviceEndpoint");
  tunName = firstNonEmpty(*values, "name");
  tunHostname = firstNonEmpty(*values, "tunHostname");
  trace::Debug("read all form variables");

  if (configPath_.empty()) {
    if (HomeDir.empty()) {
      trace::Error("could not find the current user's home folder");
      co_return co_await serveErrorEx(w, 302, "could not find the current user's home folder");
    }
    // With a home folder of "/home/u" the file becomes "/home/u/.qrytide/config.json". It is kept
    // in the member, so later requests and an import use the same path.
    configPath_ = HomeDir + "/.qrytide/config.json";
  }
  // The wizard's saves go to its file, also when the process started
  // without one.
  if (config_->ConfigPath.empty()) {
    // The two paths change together: DirPath is derived from the file's path and would otherwise
    // name a different folder.
    config_->ConfigPath = configPath_;
    config_->DirPath = ConfigDirOf(configPath_);
  }
  // The folder made and a file already there moved aside, on a worker.
  auto prepare = [path = configPath_]() -> Status {
    // The folder comes first, because the backup works inside it. Both run before the chosen step,
    // so a folder that cannot be made ends the request before the service or an edge server is
    // contacted.
    QRY_CHECK(checkDirToConfig(path));
    return backupExistingConfig(path);
  };
  if (auto st = co_await platform::offload(std::move(prepare)); !st) {
    trace::Error(st.error());
    co_return co_await serveErrorEx(w, 302, st.error());
  }

  trace::Debug("action is " + choice);
  Status step = platform::ok();
  if (choice == "login") {
    step = co_await configTunWithLogin();
    if (step) {
      // A login yields a key and a host name but no server, so the region page has to follow and
      // fill in ServerKey and ServerHost.
      redirectURL = "/config/region";
      trace::Debug("configured with login successfully");
    }
  } else if (choice == "sso") {
    // Single sign-on continues on its own page, so this branch leaves before the common save and
    // reset.
    co_return co_await http::redirect(w, r, "/config/sso", 302);
  } else if (choice == "token") {
    step = co_await configTunWithToken();
    if (step) redirectURL = "/config/auth";
  } else if (choice == "self-hosted") {
    step = co_await configTunWithWirlet();
  } else if (choice == "import") {
    step = co_await configTunWithImport(r);
    if (step) redirectURL = "/config/auth";
  } else {
    trace::Debug("action is invalid");
    co_return co_await serveError(w, 302);
  }
  if (!step) {
    trace::Error(step.error());
    co_return co_await serveErrorEx(w, 302, step.error());
  }

  // Saving comes before the reset: when the write fails, the tunnel is not reset. config_ already
  // holds the step's values in memory at that point.
  if (auto saved = co_await saveConfig(); !saved) {
    trace::Debug(saved.error());
    const std::string message = couldNotUpdate(saved.error());
    co_return co_await serveErrorEx(w, 302, message);
  }
  trace::Debug("saved new configuration file");
  // The outcome of the reset is dropped on purpose of the flow here: the file is written, and the
  // request goes on to its redirect either way.
  if (Tun) (void)co_await Tun->Reset(config_);
  const std::string next = redirectURL.empty() ? std::string("/") : redirectURL;
  co_return co_await http::redirect(w, r, next, 302);
}

// Signs in with the email and password from the form. The endpoint is applied first, because the
// login goes to whatever service the client was last set up for.
Task<Status> Dashboard::configTunWithLogin() {
  QRY_CO_CHECK(co_await applyServiceEndpoint());
  auto job = [request = quarrytide::LoginRequest{.Email = email, .Password = password}] {
    return quarrytide::InitWithLogin(request);
  };
  // There are two layers of failure. The macro returns when no result came back at all, while a
  // refused sign-in is a result whose error member is a failed Status; that member tests true on
  // success, hence the negation below.
  QRY_CO_TRY(auto signedIn, co_await platform::offload(std::move(job)));
  if (!signedIn.error) {
    trace::Debug(signedIn.error.error());
    co_return signInFailure(signedIn);
  }
  config_->Key = signedIn.reply->Key;
  config_->Hostname = signedIn.reply->Hostname;
  co_return platform::ok();
}

// Signs in with an auth token and, when the service names a region, joins it and saves. When it
// names none, the key and host name are only in memory on return, and configureNewTun's save is
// the one that stores them.
Task<Status> Dashboard::configTunWithToken() {
  QRY_CO_CHECK(co_await applyServiceEndpoint());
  quarrytide::ClientInitTokenRequest request{.Token = token, .Hostname = tunHostname, .Name = tunName};
  QRY_CO_TRY(auto named, co_await signInWithToken(std::move(request)));
  // Without a region the service leaves the server to the user: the
  // configuration stays incomplete.
  if (named.empty()) co_return platform::ok();
  // joinRegion takes no argument and reads this member, so it has to be set before the call.
  region = std::move(named);
  QRY_CO_CHECK(co_await joinRegion());
  co_return co_await saveConfig();
}

// The token sign-in shared by the wizard and the API route. It returns the region the service
// chose, possibly empty, and stores Key and Hostname only after a successful sign-in; saving is
// left to the caller.
Task<platform::Result<std::string>> Dashboard::signInWithToken(quarrytide::ClientInitTokenRequest request) {
  auto job = [request = std::move(request)] { return quarrytide::InitWithToken(request); };
  QRY_CO_TRY(auto signedIn, co_await platform::offload(std::move(job)));
  if (!signedIn.error) {
    trace::Debug("Error: init with token: " + signedIn.error.error().message());
    co_return std::unexpected(signInFailure(signedIn).error());
  }
  config_->Key = signedIn.reply->Key;
  config_->Hostname = signedIn.reply->Hostname;
  co_return signedIn.reply->Region;
}

// Gets a server in the chosen region. It needs config_->Key from a sign-in and a filled region
// member, and it changes ServerKey and ServerHost only after the join succeeds. The caller saves.
Task<Status> Dashboard::joinRegion() {
  // The join request carries no key, so the client has to be authenticated with the key
  // beforehand.
  auto auth = [key = config_->Key] { return quarrytide::Auth(key); };
  QRY_CO_CHECK(co_await platform::offload(std::move(auth)));
  auto join = [request = quarrytide::ServerJoinRequest{.Region = region}] { return quarrytide::JoinServer(request); };
  auto joined = co_await platform::offload(std::move(join));
  if (!joined) {
    trace::Error(joined.error());
    co_return platform::fail(joined.error());
  }
  config_->ServerKey = joined->ServerKey;
  config_->ServerHost = joined->ServerHost;
  co_return platform::ok();
}

Task<Status> Dashboard::configTunWithWirlet() {
  // The scheme is added here, so the form field must be a bare host name. The bare name, not this
  // address, is what registerTunnel stores as ServerHost.
  const std::string uri = "https://" + serverHostname;
  // The false keeps certificate checks on. DNS-over-HTTPS follows the configuration here, unlike
  // in the API route, which turns it off.
  QRY_CO_TRY(auto client, co_await wirlet::client::newTunnelWithURI(uri, false, config_->UseDOH));
  wirlet::RegisterRequest request{.Token = token, .Hostname = tunHostname, .Name = tunName};
  co_return co_await registerTunnel(client, serverHostname, std::move(request));
}

// Registers with a self-hosted server over an open client and records the outcome; shared by the
// wizard and the API route. Nothing in config_ changes unless the server accepts, and the caller
// has to save.
Task<Status> Dashboard::registerTunnel(wirlet::client::TunnelPtr client, std::string serverHost,
                                       wirlet::RegisterRequest request) {
  // The request is passed by pointer. It is a by-value parameter and so lives in this coroutine's
  // frame, which keeps the pointer valid while the call is suspended.
  auto registered = co_await wirlet::client::Register(client, &request);
  if (!registered.status) co_return platform::fail(registered.status.error());
  config_->ServerHost = std::move(serverHost);
  config_->ServerKey = registered.reply->Key;
  config_->Hostname = registered.reply->Hostname;
  // This flag later decides how terminateTunEx cleans up: it deletes the key on the edge server
  // instead of asking the service to shut the tunnel down.
  config_->Unmanaged = true;
  co_return platform::ok();
}

// May be called more than once for one request. The body can be read only once, and by the time
// configTunWithImport calls this, readSetupForm or the API route has already parsed it, so a form
// that is present counts as success.
Task<Status> Dashboard::readImportForm(http::Request& r) {
  if (r.multipartForm) co_return platform::ok();
  if (auto parsed = co_await http::parseMultipartForm(r, kSetupFormMemory); !parsed && !r.multipartForm) {
    co_return platform::fail("failed to parse multipart form: " + parsed.error().message());
  }
  co_return platform::ok();
}

// Replaces parts of the live configuration with an uploaded file. The file is decoded twice: first
// into a fresh object to judge it alone, then over config_. The caller saves and resets the
// tunnel.
Task<Status> Dashboard::configTunWithImport(http::Request& r) {
  QRY_CO_CHECK(co_await readImportForm(r));
  auto files = r.multipartForm->file.find("import");
  if (files == r.multipartForm->file.end() || files->second.empty()) {
    co_return platform::fail("failed to get uploaded file: http: no such file");
  }
  const http::FormFile& file = files->second.front();
  // Lower-casing only the name under test lets "Config.JSON" pass as well.
  if (!relay::lower(file.filename).ends_with(".json")) {
    co_return platform::fail("configuration file must have .json extension");
  }
  // A file that is malformed or incomplete is turned away here, with config_ still untouched. The
  // file has to be valid by itself: gaps are not filled from the live configuration for this
  // check.
  Configuration fresh;
  if (auto st = platform::json::decode(file.content, fresh); !st) {
    co_return platform::fail("invalid configuration format: " + st.error().message());
  }
  if (!fresh.IsValid()) co_return platform::fail("imported configuration is not valid");
  // Keys in the file replace the live ones, records key by key; a list in
  // the file replaces the whole list, never merging into its rules.
  for (const auto& key : objectKeys(file.content)) {
    // Only lists that the file names are emptied. A file with "HTTPS" but no "ports" key clears
    // Https through the lower-cased name and leaves the live Ports as they are.
    if (key == "https") config_->Https.clear();
    if (key == "ports") config_->Ports.clear();
    if (key == "portmaps") config_->PortMappings.clear();
  }
  if (auto st = platform::json::decode(file.content, *config_); !st) {
    co_return platform::fail("invalid configuration format: " + st.error().message());
  }
  // Set after the decode, so the configuration keeps pointing at this process's file whatever the
  // upload contained.
  config_->ConfigPath = configPath_;
  config_->DirPath = ConfigDirOf(configPath_);
  co_return platform::ok();
}

// Shows the regions on GET and joins the posted one on POST. It needs the key that the login step
// stored, and a successful join supplies the server fields that step left open.
Task<Status> Dashboard::configRegion(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("configRegion() invoked");
  auto self = shared_from_this();
  if (config_->IsValid()) co_return co_await http::redirect(w, r, "/", 302);
  if (config_->Key.empty()) {
    trace::Error("invalid configuration, but visited region configuration page without a valid key");
    co_return co_await http::redirect(w, r, "/", 302);
  }
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  // Done for both methods, since neither the server list nor the join below is given a key of its
  // own.
  auto auth = [key = config_->Key] { return quarrytide::Auth(key); };
  if (auto st = co_await platform::offload(std::move(auth)); !st) {
    co_return co_await serveErrorEx(w, 500, st.error());
  }
  const std::string method = relay::upper(r.method);
  if (method == "GET") {
    trace::Debug("requesting server list");
    auto list = [] { return quarrytide::ListServer(true); };
    auto servers = co_await platform::offload(std::move(list));
    if (!servers) {
      platform::print("list server error\nError: {}\n[]\n", servers.error().message());
      trace::Error(servers.error());
      co_return co_await serveErrorEx(w, 500, servers.error());
    }
    trace::Debug("received server list");
    Page page = framePage(kRegionTitle, kMenuNone);
    page.Regions = offeredRegions(*servers);
    std::string listed;
    for (const auto& name : page.Regions) listed += (listed.empty() ? "" : ", ") + name;
    trace::Debug("regions: " + listed);
    // This also covers a list that has servers when each is full or inactive, because
    // offeredRegions has filtered them out by now.
    if (page.Regions.empty()) co_return co_await serveErrorEx(w, 500, "No regions available.");
    View v = pageView(page);
    std::vector<View> rows;
    for (const auto& name : page.Regions) {
      View row;
      row.text("RegionName", name);
      rows.push_back(std::move(row));
    }
    v.list("Regions", std::move(rows));
    co_return co_await renderPage(w, "configure-region", v);
  }
  if (method != "POST") co_return platform::ok();
  if (auto parsed = co_await http::parseForm(r); !parsed) {
    trace::Error(parsed.error());
    co_return co_await serveErrorEx(w, 500, parsed.error());
  }
  // The region goes from the form straight into the request; the region member, which joinRegion
  // uses, is not involved.
  auto join = [request = quarrytide::ServerJoinRequest{.Region = r.form->get("region")}] {
    return quarrytide::JoinServer(request);
  };
  auto joined = co_await platform::offload(std::move(join));
  if (!joined) {
    trace::Error(joined.error());
    co_return co_await serveErrorEx(w, 500, joined.error());
  }
  config_->ServerKey = joined->ServerKey;
  config_->ServerHost = joined->ServerHost;
  if (auto saved = co_await saveConfig(); !saved) {
    trace::Error(saved.error());
    co_return co_await serveErrorEx(w, 500, saved.error());
  }
  if (Tun) (void)co_await Tun->Reset(config_);
  // Drops the "/config/region" that the login step left behind, now that the region is settled.
  redirectURL.clear();
  co_return co_await http::redirect(w, r, "/config/auth", 302);
}

// Shows the protection form and handles its post. The form is parsed before the setup turn is
// taken, so waiting for the body does not hold up another setup request.
Task<Status> Dashboard::configAuth(http::ResponseWriter& w, http::Request& r) {
  trace::Debug("configAuth() invoked");
  auto self = shared_from_this();
  if (r.method == "GET") {
    const View page = authView(framePage(kAuthTitle, kMenuNone), {});
    co_return co_await renderPage(w, "configure-auth", page);
  }
  if (r.method != "POST") co_return co_await serveErrorEx(w, 405, "Invalid method");
  if (auto parsed = co_await http::parseForm(r); !parsed) {
    co_return co_await serveErrorEx(w, 302, parsed.error());
  }
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  if (auto st = co_await configTunWithAuth(r); !st) {
    // A failure shows the form again with its message instead of an error page, so the user can
    // correct the entry and post again.
    const View page = authView(framePage(kAuthTitle, kMenuNone), st.error().message());
    co_return co_await renderPage(w, "configure-auth", page);
  }
  co_return co_await http::redirect(w, r, "/", 302);
}

// Stores hashes of the dashboard password and, if asked for, of the API token, then saves. The
// password is required on every post; the plain values are not put into config_.
Task<Status> Dashboard::configTunWithAuth(http::Request& r) {
  if (auto parsed = co_await http::parseForm(r); !parsed) {
    co_return platform::fail("failed to parse form: " + parsed.error().message());
  }
  const std::string dashboardPassword = r.form->get("password");
  const std::string apiToken = r.form->get("apiToken");
  // In this form "token" is the checkbox that turns API protection on, and browsers send "on" for
  // a ticked box without a value of its own. The token's text arrives as "apiToken".
  const bool protectAPI = r.form->get("token") == "on";
  if (dashboardPassword.empty()) co_return platform::fail("Dashboard password is required");
  QRY_CO_TRY(auto dashboardHash, co_await hashOnWorker(dashboardPassword, vemo::password::kStrongIterations));
  // Created only when absent, so a stored API hash survives a post that changes just the dashboard
  // password.
  if (!config_->Auth) config_->Auth.emplace();
  config_->Auth->Dashboard = std::move(dashboardHash);
  if (protectAPI) {
    if (apiToken.size() < kMinAPITokenLength) {
      co_return platform::fail("Input a valid API token with a minimum lenght of 16 characters");
    }
    QRY_CO_TRY(auto apiHash, co_await hashOnWorker(apiToken, vemo::password::kStrongIterations));
    config_->Auth->API = std::move(apiHash);
  }
  co_return co_await saveConfig();
}

Task<Status> Dashboard::terminateTun(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  auto turn = co_await setupMu_.lock();
  if (!turn) co_return platform::fail(turn.error());
  if (auto st = co_await terminateTunEx(); !st) co_return co_await serveErrorEx(w, 500, st.error());
  co_return co_await http::redirect(w, r, "/", 302);
}

// Takes the tunnel down and empties the configuration; shared by the page and the API route. The
// caller must already hold setupMu_, because this does not take it.
Task<Status> Dashboard::terminateTunEx() {
  auto self = shared_from_this();
  // The backup goes first: if the file cannot be moved aside, the call ends while the monitors and
  // the tunnel are still running.
  auto backup = [path = config_->ConfigPath] { return backupExistingConfig(path); };
  if (auto moved = co_await platform::offload(std::move(backup)); !moved) {
    trace::Error(moved.error());
    co_return moved;
  }
  if (netMonitor_) (void)netMonitor_->Shutdown();
  if (connMonitor_) (void)connMonitor_->Shutdown();
  netMonitor_.reset();
  connMonitor_.reset();
  if (Tun) {
    (void)co_await Tun->Shutdown();
    Tun->ResetEventPublishers();
  }

  // The remote cleanup needs ServerKey or Key, so it has to happen before config_ is emptied
  // below.
  if (config_->Unmanaged) {
    // An edge server that is gone cannot hold the terminate up: its key is
    // then left behind, as a refused deletion leaves it.
    platform::Result<wirlet::client::TunnelPtr> conn = std::unexpected(platform::Error("no service tunnel"));
    if (Tun) conn = co_await Tun->GetServerConnection();
    if (!conn) {
      trace::Error(joined("failure authenticating with server", conn.error()));
    } else {
      auto deleted = co_await wirlet::client::DeleteAuthKey(*conn, config_->ServerKey);
      if (!deleted.status) trace::Error(joined("failure authenticating with server", deleted.status.error()));
    }
  } else {
    // Both failures in this branch are only logged. The shutdown request is sent even after a
    // failed authentication, and the local configuration is emptied in either case.
    auto auth = [key = config_->Key] { return quarrytide::Auth(key); };
    if (auto st = co_await platform::offload(std::move(auth)); !st) {
      trace::Error(joined("authentication failure", st.error()));
    }
    auto shutdown = [] { return quarrytide::ShutdownTunnel(quarrytide::ShutdownTunRequest{.Remove = true}); };
    if (auto st = co_await platform::offload(std::move(shutdown)); !st) {
      trace::Error(joined("failure shutting down tunnel", st.error()));
    }
  }

  // Starts from defaults and carries over only what belongs to the installation. Key, ServerKey,
  // Hostname, the Auth hashes and the Unmanaged flag are left out and so are gone afterwards,
  // while the kept ConfigPath makes the save below write to the same file.
  Configuration empty;
  empty.Version = config_->Version;
  empty.ConfigPath = config_->ConfigPath;
  empty.DirPath = config_->DirPath;
  empty.IsUpdated = config_->IsUpdated;
  empty.Dashboard = config_->Dashboard;
  *config_ = std::move(empty);
  QRY_CO_CHECK(co_await saveConfig());
  // Unlike after a setup step, a failed reset is returned to the caller here.
  if (Tun) QRY_CO_CHECK(co_await Tun->Reset(config_));

  // The list holds pointers because a list of strings would hold copies, and clearing those would
  // leave the password and token in the members.
  for (std::string* field : {&email, &password, &token, &serverHostname, &serviceEndpoint, &tunName, &tunHostname,
                             &region}) {
    field->clear();
  }
  redirectURL.clear();
  online_ = false;
  co_return platform::ok();
}

}  // namespace qrytide::dashboard
