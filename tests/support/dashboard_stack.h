// The daemon's dashboard stack for a test: a fake edge over TLS with a channel
// pool of its own, a service tunnel initialised on a complete configuration
// that names it, the management API on 127.0.0.1 with a free port, and the
// dashboard on that API's local server. Requests go out with http::Client
// from the test's thread while the loop runs on its own.
//
//   class MyTest : public testing::DashboardStack {};
//   TEST_F(MyTest, X) { auto r = send("/tcp"); onLoop([&] { return dash->Online(); }); }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "doh/dns.h"
#include "fakes/edge.h"
#include "modules/api/auth.h"
#include "modules/dashboard/dashboard.h"
#include "modules/resolver/tunnel.h"
#include "modules/service/api.h"
#include "modules/service/tunnel.h"
#include "modules/trace/trace.h"
#include "platform/http/client.h"
#include "support/async.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "wirlet/client/tunnel.h"

namespace qrytide::testing {

namespace http = platform::http;

struct DashReply {
  int status = 0;
  http::Header header;
  std::string body;
  std::string location() const { return std::string(header.get("Location")); }
};

// One part of a multipart body: a value, or a file of `type` when filename
// is set.
struct FormPart {
  std::string name;
  std::string value;
  std::string filename;
  std::string type = "application/json";
};

inline constexpr const char* kBoundary = "qrytideFormBoundary7MA4YWxk";

// The parts as a browser posts a multipart/form-data form, with kBoundary.
inline std::string multipartBody(const std::vector<FormPart>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: " + p.type;
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

// The body of a dashboard JSON route's BasicResponse, byte for byte.
inline std::string basicReply(bool status, std::string_view message, std::string_view error) {
  return std::string(R"({"status":)") + (status ? "true" : "false") + R"(,"message":")" + std::string(message) +
         R"(","error":")" + std::string(error) + "\"}\n";
}

class DashboardStack : public ::testing::Test {
 protected:
  // Set by a subclass's constructor: the dashboard's clock (the switch's
  // wait, the monitors) and the tunnel's (its pauses, keep-alives and
  // metrics writer) are FakeClocks of their own unless realClock.
  bool realClock = false;
  // Changes the configuration before anything is made from it.
  std::function<void(Configuration&)> editConfig;
  // Changes the management API before its Init (its port mapper, say); the
  // tunnel is made by then.
  std::function<void(service::API&)> editAPI;

  void SetUp() override {
    unsetenv(api::kAPITokenEnv.data());
    loop.start();
    ASSERT_TRUE(trace::Init(dir.str(), trace::kDebug).has_value());
    // Server discovery asks a name server that does not answer, so the
    // client keeps the edge address it was given.
    doh::SetNameServers("127.0.0.1:" + std::to_string(freePort(true)));
    service::TLSInsecure = true;
    ASSERT_TRUE(loop.run(start())) << "the dashboard stack did not start";
    base = "https://" + api->LocalAddress();
  }

  void TearDown() override {
    onLoop([&] {
      if (api && api->State() == 2) {
        (void)api->LocalResolver()->Close();
        resolver::FlowTable::process()->removeFromFlows(api::ManagementFlow());
      }
      return true;
    });
    loop.run(finish());
    loop.stop();
    wirlet::client::SetDefaultClient(nullptr);
    doh::SetNameServers("");
    service::TLSInsecure = false;
  }

  // Runs fn on the loop thread and returns its value.
  template <class F>
  auto onLoop(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    return loop.run([](F& f) -> platform::Task<T> { co_return f(); }(fn));
  }

  // Waits on the test's thread (real time, up to 20 s) until cond, run on the
  // loop, holds.
  bool eventually(std::function<bool()> cond) {
    for (int i = 0; i < 2000; ++i) {
      if (onLoop(cond)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts the tunnel and waits for its first set-up.
  bool startTunnel() {
    onLoop([&] { return tun->Start().has_value(); });
    return eventually([&] { return dash->Online(); });
  }

  // The configuration file as last saved ("" before the first save).
  std::string saved() { return readFile(dir.file("config.json")); }

  // One request with a client of the test (redirects not followed).
  DashReply send(http::Client& c, const std::string& path, std::string method = "GET", std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req{.method = std::move(method), .url = base + path, .body = std::move(body)};
    for (auto& [k, v] : headers) req.header.set(k, v);
    if (!req.body.empty() && !req.header.has("Content-Type")) {
      req.header.set("Content-Type", "application/x-www-form-urlencoded");
    }
    auto r = c.send(req);
    if (!r) return {.status = -1, .body = r.error().message()};
    return {.status = r->status, .header = r->header, .body = r->body};
  }
  DashReply send(const std::string& path, std::string method = "GET", std::string body = {}) {
    return send(client, path, std::move(method), std::move(body));
  }
  // The parts posted as a multipart form.
  DashReply postMultipart(http::Client& c, const std::string& path, const std::vector<FormPart>& parts) {
    return send(c, path, "POST", multipartBody(parts),
                {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}});
  }
  DashReply postMultipart(const std::string& path, const std::vector<FormPart>& parts) {
    return postMultipart(client, path, parts);
  }

  platform::Task<bool> start() {
    auto ex = loop.executor();
    auto started = fakes::FakeEdge::start(ex, {.tls = true, .serverPool = true});
    if (!started) co_return false;
    edge = *started;
    edge->script.poolSize = 1;
    config.DirPath = dir.str();
    config.ConfigPath = dir.file("config.json");
    config.Version = "v1.2.0";
    config.Key = "account-key";
    config.Hostname = "swift-otter.quarrytide.net";
    config.ServerHost = "127.0.0.1:" + std::to_string(edge->port());
    config.ServerKey = edge->script.key;
    if (editConfig) editConfig(config);
    service::TunnelSettings tunSettings;
    if (!realClock) tunSettings.clock = &tunClock;
    tun = std::make_shared<service::Tunnel>(ex, tunSettings);
    auto initialised = co_await tun->Init(&config);
    if (!initialised) co_return false;
    api = std::make_unique<service::API>(ex);
    api->Tun = tun;
    api->Address = "127.0.0.1";
    api->Port = 0;
    if (editAPI) editAPI(*api);
    if (!api->Init(&config) || !api->Start()) co_return false;
    dashboard::DashboardSettings settings;
    if (!realClock) settings.clock = &clock;
    dash = std::make_shared<dashboard::Dashboard>(ex, settings);
    dash->Tun = tun;
    dash->TunResolver = tun->GetTunResolver();
    dash->APIResolver = api->LocalResolver();
    co_return dash->Init(&config) && dash->Start();
  }

  platform::Task<void> finish() {
    if (tun && tun->IsStarted()) (void)co_await tun->Shutdown();
    resolver::FlowTable::process()->releaseFlows();
    if (edge) edge->close();
    dash.reset();
    api.reset();
    tun.reset();
  }

  TempDir dir;
  platform::Loop loop;
  platform::FakeClock clock;
  platform::FakeClock tunClock;
  Configuration config;
  std::shared_ptr<fakes::FakeEdge> edge;
  std::shared_ptr<service::Tunnel> tun;
  std::unique_ptr<service::API> api;
  std::shared_ptr<dashboard::Dashboard> dash;
  std::string base;
  http::Client client{{.insecure = true, .maxRedirects = 0}};
};

}  // namespace qrytide::testing
