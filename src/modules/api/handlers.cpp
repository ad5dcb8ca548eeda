// The read-only handlers: unknown endpoint, ping, info and the two
// configuration views.
#include "modules/api/reply.h"
#include "modules/api/resolver.h"
#include "modules/release/release.h"
#include "wirlet/session.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

template <class Rule>
std::vector<Rule> copies(const std::vector<std::shared_ptr<const Rule>>& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    if (r) out.push_back(*r);
  }
  return out;
}

// The configuration's rules; with `complete`, also the tunnel's credentials
// and edge server. An empty rule list is written as null.
wirlet::TunConfiguration tunConfiguration(const Configuration* c, bool complete) {
  wirlet::TunConfiguration t;
  t.OS = "linux";
  t.Arch = release::RunningArch();
  if (!c) return t;
  t.Version = c->Version;
  t.Https = copies(c->Https);
  t.Ports = copies(c->Ports);
  t.PortMappings = copies(c->PortMappings);
  if (complete) {
    t.Hostname = c->Hostname;
    t.ServerKey = c->ServerKey;
    t.ServerHost = c->ServerHost;
    t.Unmanaged = c->Unmanaged;
    t.Key = c->Key;
  }
  return t;
}

}  // namespace

Task<Status> APIResolver::unknownEndpoint(http::ResponseWriter& w, http::Request&) {
  // Replies are named values: g++ 12 destroys a temporary inside co_await twice.
  const wirlet::BasicResponse reply{.Status = false, .Error = "invalid API endpoint"};
  (void)co_await jsonEncode(w, reply, 400);
  co_return platform::ok();
}

Task<Status> APIResolver::ping(http::ResponseWriter& w, http::Request&) {
  const wirlet::BasicResponse reply{.Status = true};
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

Task<Status> APIResolver::info(http::ResponseWriter& w, http::Request&) {
  const Configuration* c = parts_.config;
  wirlet::ClientInfoResponse reply{.Status = true, .IsTunConnected = IsTunConnected()};
  if (c) {
    reply.Version = c->Version;
    reply.RuntimeVersion = c->RuntimeVersion();
    reply.Updated = c->IsUpdated;
  }
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

Task<Status> APIResolver::config(http::ResponseWriter& w, http::Request&) {
  const auto reply = tunConfiguration(parts_.config, false);
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

Task<Status> APIResolver::completeConfig(http::ResponseWriter& w, http::Request&) {
  const auto reply = tunConfiguration(parts_.config, true);
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

}  // namespace qrytide::api
