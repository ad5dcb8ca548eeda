// qrytide-dev-edge: an edge server for trying the client on one machine. It
// speaks the session API and the data channels (the tests' fake edge, over
// HTTPS with a certificate made at start), grants the channels and ports a
// client asks for, and opens a loopback visitor listener per registered rule,
// printing one line per listener:
//
//   edge 127.0.0.1:41234 key demo-key
//   ca /tmp/qrytide-certs-Xy12Ab/ca.pem
//   http demo.localhost http://127.0.0.1:41301
//   https demo.localhost https://127.0.0.1:41302
//   tcp 20000 127.0.0.1:41303
//   channels 4
//
// ("ca": the PEM file of the authority that signed the edge's certificate, for
// a client that verifies it; "channels N" each time a data channel joins: N
// channels have joined so far.)
//
// A visitor's connection becomes a stream of the rule's flow towards the
// client, as the hosted edge would make it. Everything listens on 127.0.0.1.
//
//   qrytide-dev-edge [--port N] [--key KEY]
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "fakes/edge.h"
#include "platform/loop.h"
#include "platform/tcp.h"
#include "tunnel/flow.h"
#include "tunnel/pool.h"

namespace {

using namespace qrytide;
using platform::Task;

constexpr int kPoolSize = 4;
// The fake keeps every request it answers; the program forgets them this often.
constexpr auto kForgetRequests = std::chrono::seconds(30);

struct Options {
  int port = 0;
  std::string key = "demo-key";
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "qrytide-dev-edge: %s\nusage: qrytide-dev-edge [--port N] [--key KEY]\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + a).c_str());
    std::string v = argv[++i];
    if (a == "--port") {
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || p < 0 || p > 65535) usage("--port takes a number from 0 to 65535");
      o.port = static_cast<int>(p);
    } else if (a == "--key") {
      if (v.empty()) usage("--key takes a non-empty key");
      o.key = v;
    } else {
      usage(("unknown argument " + a).c_str());
    }
  }
  return o;
}

void line(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// The edge and its visitor listeners; lives on the loop.
struct DevEdge {
  platform::Executor ex;
  std::shared_ptr<fakes::FakeEdge> edge;
  tunnel::ConnPoolPtr pool = tunnel::NewConnPool();
  // One listener per flow, opened when its rule first registers, kept while
  // the program runs (a client that reconnects registers the same rules).
  std::map<std::uint64_t, std::shared_ptr<platform::TcpListener>> listeners;

  void open(const tunnel::Flow& flow, const std::string& kind, const std::string& name, const std::string& scheme) {
    const std::uint64_t id = flow.ID();
    if (listeners.contains(id)) return;
    auto l = platform::listenTcp(ex, "127.0.0.1:0");
    if (!l) {
      line("error " + kind + " " + name + ": " + l.error().message());
      return;
    }
    std::shared_ptr<platform::TcpListener> shared(std::move(*l));
    listeners[id] = shared;
    line(kind + " " + name + " " + scheme + "127.0.0.1:" + std::to_string(shared->port()));
    platform::spawn(ex, fakes::serveVisitors(shared, pool, id), "visitor accept");
  }

  void relay(const std::string& path, const wirlet::RelayRequest& req) {
    if (path != "/api/v1.0/relay/make") return;
    for (const auto& h : req.Https) {
      if (h.Domain.empty()) continue;
      open({.Protocol = "tcp", .DestHost = h.Domain, .SrcPort = 80}, "http", h.Domain, "http://");
      open({.Protocol = "tcp", .DestHost = h.Domain, .SrcPort = 443}, "https", h.Domain, "https://");
    }
    for (const auto& p : req.Ports) {
      if (p.Port <= 0) continue;
      open({.Protocol = "tcp", .SrcPort = p.Port}, "tcp", std::to_string(p.Port), "");
    }
  }

  static Task<void> forgetRequests(std::shared_ptr<DevEdge> self) {
    boost::asio::steady_timer timer(self->ex);
    for (;;) {
      timer.expires_after(kForgetRequests);
      co_await timer.async_wait(boost::asio::use_awaitable);
      self->edge->requests.clear();
    }
  }
};

Task<std::string> startEdge(std::shared_ptr<DevEdge> d, Options o) {
  auto edge = fakes::FakeEdge::start(d->ex, {.address = "127.0.0.1:" + std::to_string(o.port), .tls = true});
  if (!edge) co_return "could not listen: " + edge.error().message();
  d->edge = *edge;
  d->edge->script.key = o.key;
  d->edge->script.poolSize = kPoolSize;
  auto ex = d->ex;
  auto pool = d->pool;
  d->edge->onDataChannel = [ex, pool, joined = 0](platform::StreamPtr ch) mutable {
    line("channels " + std::to_string(++joined));
    platform::spawn(ex, pool->Pool(std::move(ch), true, false), "edge channel");
  };
  std::weak_ptr<DevEdge> weak = d;
  d->edge->onRelay = [weak](const std::string& path, const wirlet::RelayRequest& req) {
    if (auto self = weak.lock()) self->relay(path, req);
  };
  line("edge 127.0.0.1:" + std::to_string(d->edge->port()) + " key " + o.key);
  line("ca " + d->edge->caFile());
  platform::spawn(d->ex, DevEdge::forgetRequests(d), "forget requests");
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  // A signal ends the process at once; it keeps nothing on disk.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  platform::Loop loop;
  loop.start();
  auto d = std::make_shared<DevEdge>();
  d->ex = loop.executor();
  std::string failed = loop.run(startEdge(d, o));
  if (!failed.empty()) {
    std::fprintf(stderr, "qrytide-dev-edge: %s\n", failed.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}
