// The flow table and its front, the tunnel resolver. Every inbound stream of
// the session pool carries the identifier of the flow it belongs to; the
// table maps that identifier to the resolver serving the flow (a port
// resolver, the HTTP and TLS resolvers of a site, or one another component
// registers, such as the management API's). Tunnel turns the traffic rules
// into flows, routes each stream, and offers the rule operations the
// management API and the dashboard use while the tunnel runs.
//
// The table lives on the loop: its operations run there and need no lock.
// There is one table per process (FlowTable::process()); every Tunnel made
// without a table is a handle on it, so all such handles are interchangeable.
// Tests give a Tunnel a table of their own. A Tunnel's executor is the loop
// the sites' HTTP and TLS servers it registers run on.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/loop.h"
#include "qrytide/config.h"
#include "tunnel/flow.h"

namespace qrytide::resolver {

class TLSResolver;

// The flow a rule (or a gateway request) is known by: a TCP flow to the
// host on the port.
tunnel::Flow ruleFlow(std::string host, int port);

// What a flow was registered for: its resolver, the rule it comes from (at
// most one of the two, none for a flow another component registered) and the
// flow itself.
struct serviceTuple {
  std::shared_ptr<tunnel::Resolver> resolver;
  HttpRule hs;
  PortRule ps;
  tunnel::Flow f;
};

class FlowTable {
 public:
  // The process's one table.
  static const std::shared_ptr<FlowTable>& process();

  // Registers the resolver for the flow; a resolver registered before under
  // the same identifier is closed (exactly once) and replaced.
  void addToFlows(const tunnel::Flow& flow, std::shared_ptr<tunnel::Resolver> resolver, HttpRule hs, PortRule ps);
  // Removes the flow and closes its resolver; true when one was registered.
  bool removeFromFlows(const tunnel::Flow& flow);
  // The flow's resolver and tuple: "no resolver for flow", or "warning, no
  // associated service tuple for flow" for a resolver without a tuple.
  platform::Result<std::pair<std::shared_ptr<tunnel::Resolver>, serviceTuple>> resolverForFlow(
      std::uint64_t flowID) const;
  // Closes every registered resolver and empties the table.
  void releaseFlows();

  std::size_t size() const { return resolvers_.size(); }

 private:
  std::unordered_map<std::uint64_t, std::shared_ptr<tunnel::Resolver>> resolvers_;
  std::unordered_map<std::uint64_t, serviceTuple> tuples_;
};

// The flows of an HTTP rule, port 80 first, then 443: "invalid (nil) http
// service argument", "invalid http service (zero length domain)".
platform::Result<std::pair<tunnel::Flow, tunnel::Flow>> tunFlowForHttp(const HttpRule& rule);
// The flow of a port rule: "invalid (nil) port service argument", "invalid
// port (zero value)".
platform::Result<tunnel::Flow> tunFlowForPort(const PortRule& rule);

class Tunnel final : public tunnel::Resolver {
 public:
  // A handle on the process's table.
  explicit Tunnel(platform::Executor ex);
  Tunnel(platform::Executor ex, std::shared_ptr<FlowTable> table);

  // Makes sure the ACME configuration exists, then registers the flows of the
  // port rules, then of the HTTP rules; the first error ends the work and is
  // returned (a site whose key pair does not load keeps its port-80 flow, and
  // the sites after it are not registered). Nothing registered before is
  // removed. Key pairs are read on the worker pool.
  platform::Task<platform::Status> Init(std::vector<PortRule> ports, std::vector<HttpRule> https);

  // --- tunnel::Resolver ---
  // Routes one inbound stream to its flow's resolver, writing an access line
  // for a rule's flow (not for internal flows, whose ports are negative). An
  // unknown flow closes the stream and returns the error.
  platform::Task<platform::Status> Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) override;
  // Both close every registered resolver and empty the table.
  platform::Status Close() override;
  void Release();

  void Add(const tunnel::Flow& flow, std::shared_ptr<tunnel::Resolver> resolver, HttpRule hs = nullptr,
           PortRule ps = nullptr);
  bool Remove(const tunnel::Flow& flow);

  // --- rule operations of the management API and the dashboard ---
  // Registers the rule's flows; the error the registration met, if any (a
  // site whose key pair does not load then has its port-80 flow only). A
  // site's flows change together once its key pair is read, so a change of
  // the same rule made meanwhile never finds half of them.
  platform::Task<platform::Status> AcceptHttp(HttpRule rule);
  platform::Status AcceptPort(const PortRule& rule);
  // Removes the rule's flows (both of a site, whether or not its port-443 flow
  // was registered).
  platform::Status RemoveHttp(const HttpRule& rule);
  platform::Status RemovePort(const PortRule& rule);
  // Removes, then registers again; a removal error is returned.
  platform::Task<platform::Status> UpdateHttp(HttpRule rule);
  platform::Status UpdatePort(const PortRule& rule);

  const std::shared_ptr<FlowTable>& table() const { return table_; }

 private:
  platform::Status initPorts(const std::vector<PortRule>& rules);
  platform::Task<platform::Status> initHttps(std::vector<HttpRule> rules);
  void initHttp(const HttpRule& rule);
  // Registers the TLS resolver made for an ACME or a key-pair rule, or warns
  // that there is none and returns why.
  platform::Status initHttpTLS(const HttpRule& rule, platform::Result<std::shared_ptr<TLSResolver>> made);
  void initHTTPTransparentTLS(const HttpRule& rule);

  platform::Executor ex_;
  std::shared_ptr<FlowTable> table_;
};

}  // namespace qrytide::resolver
