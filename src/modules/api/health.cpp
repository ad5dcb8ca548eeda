// The health check: each rule's local upstream probed in turn with a short
// TCP dial (a web root by its file status).
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "modules/api/reply.h"
#include "modules/api/runtime.h"
#include "modules/api/runtime_impl.h"
#include "modules/resolver/port.h"
#include "modules/trace/trace.h"
#include "platform/http/url.h"
#include "platform/syserror.h"
#include "platform/tcp.h"
#include "tunnel/flow.h"
#include "wirlet/session.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

// Connects and closes at once; the dial's error when it cannot.
Task<Status> probe(std::string address) {
  auto conn = co_await resolver::getConnection(std::move(address), kProbeTimeout);
  if (!conn) co_return platform::fail(conn.error());
  (void)(*conn)->close();
  co_return platform::ok();
}

std::uint64_t flowID(const std::string& host, int port) {
  return tunnel::Flow{.Protocol = "tcp", .DestHost = host, .SrcPort = port}.ID();
}

Task<bool> checkPort(const wirlet::PortServiceRule& rule) {
  trace::Debugf("checking health for port traffic to '{}'", rule.DstPort);
  std::string address = platform::joinHostPort(rule.Destination, std::to_string(rule.DstPort));
  auto st = co_await probe(std::move(address));
  trace::Debug("check completed");
  co_return st.has_value();
}

// Whether the path's file status can be read, and whether it is a folder.
platform::Result<bool> isFolder(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(platform::pathError("stat", path, errno));
  return S_ISDIR(st.st_mode);
}

Task<bool> checkHttp(const wirlet::HttpServiceRule& rule) {
  trace::Debugf("checking health for https service '{}'", rule.Domain);
  bool available = true;
  if (!rule.WebRoot.empty()) {
    auto job = [path = rule.WebRoot] { return isFolder(path); };
    auto folder = co_await platform::offload(std::move(job));
    if (!folder) {
      trace::Error(folder.error().message());
      available = false;
    } else if (!*folder) {
      // Served as it is: a file root still answers.
      trace::Warnf("webroot path {} checked domain {} is not a directory", rule.WebRoot, rule.Domain);
    }
  }
  std::optional<std::string> address;
  if (!rule.Destination.empty()) {
    // A pass-through rule has no plain port: its upstream listens on the TLS one.
    const int port = rule.Port == 0 && rule.TLS > 0 ? rule.TLS : rule.Port;
    address = platform::joinHostPort(rule.Destination, std::to_string(port));
  } else if (!rule.UpstreamURL.empty()) {
    auto url = platform::http::parseUrl(rule.UpstreamURL);
    if (!url) {
      trace::Error(url.error().message());
      available = false;
    } else {
      address = url->host;  // as written: a URL without a port cannot be dialled
    }
  }
  if (address) {
    if (auto st = co_await probe(std::move(*address)); !st) {
      trace::Error(st.error().message());
      available = false;
    }
  }
  trace::Debug("check completed");
  co_return available;
}

}  // namespace

Task<Status> checkHealth(const Collaborators& parts, http::ResponseWriter& w, http::Request&) {
  wirlet::ServiceCheckResponse reply{.Status = true, .Services = std::vector<wirlet::ServiceCheck>{}};
  if (const Configuration* config = parts.config) {
    // Copies: the rule lists may change while a probe waits.
    const auto ports = config->Ports;
    const auto https = config->Https;
    for (const auto& rule : ports) {
      if (!rule || rule->Destination.empty()) continue;
      const bool up = co_await checkPort(*rule);
      reply.Services->push_back({.FlowID = flowID("", rule->Port), .Available = up});
    }
    for (const auto& rule : https) {
      if (!rule) continue;
      const bool up = co_await checkHttp(*rule);
      reply.Services->push_back({.FlowID = flowID(rule->Domain, 80), .Available = up});
      reply.Services->push_back({.FlowID = flowID(rule->Domain, 443), .Available = up});
    }
  }
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

}  // namespace qrytide::api
