// A rule's HTTP server in miniature, for tests of relay handlers: the
// platform HTTP server on a loopback port, every request run through a relay
// Chain with one relay Session per connection (kept as the HTTP resolver keeps
// them: by remote address, dropped when the connection ends), behind a router
// with the one pattern "/". A RecordingHandler can end the chain.
//
//   auto chain = std::make_shared<relay::Chain>();
//   chain->Add(std::make_shared<relay::Forwarder>());
//   auto recorder = std::make_shared<RecordingHandler>();
//   chain->Add(recorder);
//   auto server = RelayTestServer::start(ex, chain).value();
//   auto reply = co_await server->exchange("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
//   EXPECT_EQ(recorder->requests.at(0).header.get("X-Forwarded-Proto"), "http");
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/relay/relay.h"
#include "platform/http/server.h"
#include "platform/tcp.h"
#include "support/async.h"

namespace qrytide::testing {

struct RecordedRequest {
  std::string method;
  std::string requestUri;
  std::string host;
  platform::http::Header header;
  std::string body;
  std::string remoteAddr;
  bool tls = false;
  relay::SessionPtr session;
};

// Terminal handler: records each request (with its body) and answers with
// `status` and `body`.
class RecordingHandler : public relay::Handler {
 public:
  std::string_view Name() const override { return "recorder"; }
  platform::Task<relay::Served> Serve(relay::SessionPtr session, relay::WriterPtr w, relay::RequestPtr r) override;

  std::vector<RecordedRequest> requests;
  int status = 200;
  std::string body = "recorded";
};

class RelayTestServer : public std::enable_shared_from_this<RelayTestServer> {
 public:
  // Listens on 127.0.0.1 (a free port) and serves until stop() or the end of
  // the loop. `tls`: requests report that they came over TLS, as those of a
  // TLS-terminating rule do (the connection itself is plain).
  static platform::Result<std::shared_ptr<RelayTestServer>> start(platform::Executor ex,
                                                                  std::shared_ptr<relay::Chain> chain,
                                                                  bool tls = false);
  ~RelayTestServer();

  std::string address() const { return address_; }
  // Relay sessions of the connections open now.
  std::size_t sessions() const { return sessions_.size(); }
  void stop();

  // Sends `raw` on a new connection and reads until the server closes it; when
  // nothing arrives for `quiet`, what was read is returned with "[open]" appended.
  platform::Task<std::string> exchange(std::string raw, std::chrono::milliseconds quiet = std::chrono::seconds(5));

 private:
  RelayTestServer() = default;
  platform::Task<void> acceptLoop();
  relay::SessionPtr session(const std::string& remoteAddr);

  platform::Executor ex_;
  std::shared_ptr<relay::Chain> chain_;
  bool tls_ = false;
  std::shared_ptr<platform::TcpListener> listener_;
  std::shared_ptr<platform::http::Server> server_;
  std::string address_;
  std::map<std::string, relay::SessionPtr> sessions_;
};

// Runs `body(server)` on a private loop with a test server over the chain
// (started for the test, stopped after it).
template <class F>
void withRelayServer(std::shared_ptr<relay::Chain> chain, F body, bool tls = false) {
  runLoop([](std::shared_ptr<relay::Chain> chain, F body, bool tls) -> platform::Task<void> {
    auto server = RelayTestServer::start(co_await boost::asio::this_coro::executor, chain, tls);
    CO_ASSERT_TRUE(server.has_value());
    co_await body(**server);
    (*server)->stop();
  }(std::move(chain), std::move(body), tls));
}

// A reply with its Date header's value replaced by "D", for comparisons.
std::string withoutDate(std::string reply);

}  // namespace qrytide::testing
