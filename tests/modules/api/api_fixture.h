// The management API started on 127.0.0.1 with a free port for a test:
// requests with http::Client or curl, and code run on the API's loop.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "modules/api/auth.h"
#include "modules/resolver/tunnel.h"
#include "modules/service/api.h"
#include "platform/http/client.h"
#include "support/command.h"
#include "support/raw_reply.h"
#include "support/temp_dir.h"

namespace qrytide::service {

namespace http = platform::http;

// Sets QRYTIDE_API_TOKEN for a scope ("" unsets it).
struct TokenEnv {
  explicit TokenEnv(const std::string& value) { set(value); }
  ~TokenEnv() { set(""); }
  static void set(const std::string& value) {
    if (value.empty()) {
      unsetenv(api::kAPITokenEnv.data());
    } else {
      setenv(api::kAPITokenEnv.data(), value.c_str(), 1);
    }
  }
};

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
};

class ManagementAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    TokenEnv::set("");
    loop.start();
    config.DirPath = dir.str();
    config.Version = "v1.2.0";
    ASSERT_TRUE(loop.run(start())) << "the API did not start";
    base = "https://" + api->LocalAddress();
  }
  void TearDown() override {
    onLoop([&] {
      if (api && api->State() == 2) {
        (void)api->LocalResolver()->Close();
        resolver::FlowTable::process()->removeFromFlows(api::ManagementFlow());
      }
      api.reset();
      tun.reset();
      return true;
    });
    loop.stop();
    TokenEnv::set("");
  }

  // Runs fn on the loop thread and returns its value.
  template <class F>
  auto onLoop(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    return loop.run([](F& f) -> platform::Task<T> { co_return f(); }(fn));
  }

  platform::Task<bool> start() {
    tun = std::make_shared<Tunnel>(loop.executor());
    auto registered = co_await tun->Init(&config);
    if (!registered) co_return false;
    api = std::make_unique<API>(loop.executor());
    api->Tun = tun;
    api->PortMapper = portMapper;
    api->Address = "127.0.0.1";
    api->Port = 0;
    co_return api->Init(&config) && api->Start();
  }

  // One request with http::Client (redirects not followed).
  Reply send(http::Client& client, const std::string& path, const std::string& key = "", std::string method = "GET") {
    http::ClientRequest req{.method = std::move(method), .url = base + path};
    if (!key.empty()) req.header.set(std::string(api::kAPIKeyHeader), key);
    auto r = client.send(req);
    if (!r) return {.status = -1, .body = r.error().message()};
    return {.status = r->status, .header = r->header, .body = r->body};
  }
  Reply send(const std::string& path, const std::string& key = "", std::string method = "GET") {
    return send(client, path, key, std::move(method));
  }

  // The raw reply curl read, for byte-exact checks.
  testing::RawReply curl(const std::string& method, const std::string& path) {
    return testing::parseReply(testing::runShell(
        fmt::format("curl -sk -i -X {} {}", method, testing::shellQuote(base + path))));
  }

  testing::TempDir dir;
  platform::Loop loop;
  Configuration config;
  std::shared_ptr<Tunnel> tun;
  std::shared_ptr<api::PortMapper> portMapper;  // none: the no-op one
  std::unique_ptr<API> api;
  std::string base;
  http::Client client{{.insecure = true, .maxRedirects = 0}};
};

}  // namespace qrytide::service
