// Runs of the built program's runners (`start`, `http`, `tcp`, `inspect`)
// against the fake edge, whose own channel pool opens visitor streams towards
// the client, and the fake service; ACME and the DNS pre-check are pointed at
// this machine.
//
//   class StartCli : public testing::RunnerCli {};
//   writeFile(config(), edgeConfig(R"("unmanaged":true)"));
//   auto p = std::make_unique<CliProcess>(runnerRun({"start"}));
//   EXPECT_EQ(visit(flowOf("", 7001), "ping"), "ping[open]");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands/server.h"
#include "fakes/service/fake_service.h"
#include "platform/json.h"
#include "support/dnsmasq.h"
#include "support/edge_cli.h"
#include "support/site_visit.h"
#include "support/stream_io.h"
#include "tunnel/flow.h"
#include "wirlet/session.h"

namespace qrytide::testing {

// The runners' banner and ends of a run.
inline const std::string kBanner =
    "\n"
    "+----------------------------------------------------------+\n"
    "| Check out *daemon* mode and our new web-based dashboard: |\n"
    "| https://docs.quarrytide.com/client/daemon                |\n"
    "|                                                          |\n"
    "| Manage tunnels end-to-end with the dashboard or client   |\n"
    "| API.  No more scripts or custom integrations, just API   |\n"
    "| calls with HTTPS and bearer tokens.                      |\n"
    "+----------------------------------------------------------+\n"
    "\n";
inline constexpr const char* kStopped = "Tunnel daemon stopped\n";
inline constexpr const char* kTunShutdown = "Tunnel session has been shutdown...\n\n";

inline std::uint64_t flowOf(std::string host, int port) {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = std::move(host), .SrcPort = port}.ID();
}

class RunnerCli : public EdgeCli {
 protected:
  RunnerCli() { edgeOptions.serverPool = true; }

  static void SetUpTestSuite() { dns_ = new Dnsmasq(""); }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }

  std::string config() const { return home.file("config.json"); }
  // A configuration on the fake edge with more members.
  std::string edgeConfig(const std::string& members) const {
    return R"({"version":"v1.2.0","serverKey":"tunnel-key","serverHost":")" + edgeHost + "\"," + members + "}";
  }
  CliRun runnerRun(std::vector<std::string> args) {
    args.insert(args.end(), {"--config", config()});
    auto run = cli(std::move(args));
    run.env["QRYTIDE_SERVICE_ENDPOINT"] = svc.baseURL();
    // Nothing of a run may leave this machine.
    run.env["QRYTIDE_ACME_DIRECTORIES"] = "https://127.0.0.1:1/directory";
    run.env["QRYTIDE_PUBLIC_DNS"] = dns_->server();
    return run;
  }
  // The HTTP rules of the relay requests the fake got.
  std::vector<wirlet::HttpServiceRule> relayedHttp() {
    std::vector<wirlet::HttpServiceRule> out;
    onEdge([&](fakes::FakeEdge& e) {
      for (const auto& r : e.requests) {
        if (r.path != "/api/v1.0/relay/make") continue;
        if (auto req = platform::json::decodeAs<wirlet::RelayRequest>(r.body)) {
          out.insert(out.end(), req->Https.begin(), req->Https.end());
        }
      }
    });
    return out;
  }
  // One visitor stream through the fake edge: what comes back for the bytes.
  std::string visit(std::uint64_t flow, std::string bytes) {
    return commands::ProcessLoop().run([](std::shared_ptr<fakes::FakeEdge> e, std::uint64_t flow,
                                          std::string bytes) -> platform::Task<std::string> {
      auto s = e->openStream(flow, "198.51.100.7:4000");
      if (!s) co_return "error: " + s.error().message();
      if (auto w = co_await writeText(*s, bytes); w != "ok") co_return w;
      co_return co_await readToEnd(*s, std::chrono::seconds(2));
    }(edge, flow, std::move(bytes)));
  }

  static inline Dnsmasq* dns_ = nullptr;
  fakes::FakeService svc;
};

}  // namespace qrytide::testing
