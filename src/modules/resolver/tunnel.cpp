#include "modules/resolver/tunnel.h"

#include <optional>

#include "modules/acme/acme.h"
#include "modules/resolver/http.h"
#include "modules/resolver/port.h"
#include "modules/resolver/tls.h"
#include "modules/trace/trace.h"
#include "tunnel/conn.h"

namespace qrytide::resolver {

using platform::Result;
using platform::Status;
using platform::Task;
using tunnel::Flow;

Flow ruleFlow(std::string host, int port) {
  return Flow{.Protocol = "tcp", .DestHost = std::move(host), .SrcPort = port};
}

// --- the table ---

const std::shared_ptr<FlowTable>& FlowTable::process() {
  // Never destroyed: the sites registered in it belong to the loop, which is
  // gone by the time static objects are destroyed.
  static const auto* table = new std::shared_ptr<FlowTable>(std::make_shared<FlowTable>());
  return *table;
}

void FlowTable::addToFlows(const Flow& flow, std::shared_ptr<tunnel::Resolver> resolver, HttpRule hs, PortRule ps) {
  const std::uint64_t id = flow.ID();
  tunnel::Resolver* closed = nullptr;
  if (auto it = resolvers_.find(id); it != resolvers_.end()) {
    closed = it->second.get();
    (void)it->second->Close();
    it->second = resolver;
  } else {
    resolvers_.emplace(id, resolver);
  }
  if (auto it = tuples_.find(id); it != tuples_.end()) {
    // A tuple naming another object than the one just closed still holds a
    // live resolver: close it too, so that each replaced resolver is closed
    // exactly once.
    if (it->second.resolver && it->second.resolver.get() != closed) (void)it->second.resolver->Close();
  }
  tuples_[id] = serviceTuple{std::move(resolver), std::move(hs), std::move(ps), flow};
}

bool FlowTable::removeFromFlows(const Flow& flow) {
  const std::uint64_t id = flow.ID();
  const bool had = resolvers_.erase(id) > 0;
  if (auto it = tuples_.find(id); it != tuples_.end()) {
    auto resolver = std::move(it->second.resolver);
    tuples_.erase(it);
    if (resolver) (void)resolver->Close();
  }
  return had;
}

Result<std::pair<std::shared_ptr<tunnel::Resolver>, serviceTuple>> FlowTable::resolverForFlow(
    std::uint64_t flowID) const {
  auto r = resolvers_.find(flowID);
  if (r == resolvers_.end()) {
    trace::Debugf("no resolver for flow: {}", flowID);
    return platform::fail("no resolver for flow");
  }
  auto t = tuples_.find(flowID);
  if (t == tuples_.end()) {
    trace::Debugf("no associated service tuple for flow: {}", flowID);
    return platform::fail("warning, no associated service tuple for flow");
  }
  return std::pair{r->second, t->second};
}

void FlowTable::releaseFlows() {
  // Taken out first: a resolver's Close never sees a half-emptied table.
  auto tuples = std::move(tuples_);
  tuples_.clear();
  resolvers_.clear();
  for (auto& [id, tuple] : tuples) {
    if (tuple.resolver) (void)tuple.resolver->Close();
  }
}

Result<std::pair<Flow, Flow>> tunFlowForHttp(const HttpRule& rule) {
  if (!rule) return platform::fail("invalid (nil) http service argument");
  if (rule->Domain.empty()) return platform::fail("invalid http service (zero length domain)");
  return std::pair{ruleFlow(rule->Domain, kHttpPort), ruleFlow(rule->Domain, kTlsPort)};
}

Result<Flow> tunFlowForPort(const PortRule& rule) {
  if (!rule) return platform::fail("invalid (nil) port service argument");
  if (rule->Port == 0) return platform::fail("invalid port (zero value)");
  return ruleFlow("", rule->Port);
}

// --- the handle ---

Tunnel::Tunnel(platform::Executor ex) : ex_(std::move(ex)), table_(FlowTable::process()) {}
Tunnel::Tunnel(platform::Executor ex, std::shared_ptr<FlowTable> table)
    : ex_(std::move(ex)), table_(std::move(table)) {}

Task<Status> Tunnel::Init(std::vector<PortRule> ports, std::vector<HttpRule> https) {
  acme::Init();
  QRY_CO_CHECK(initPorts(ports));
  co_return co_await initHttps(std::move(https));
}

Task<Status> Tunnel::Resolve(std::uint64_t flowID, std::shared_ptr<tunnel::Conn> stream) {
  auto found = table_->resolverForFlow(flowID);
  if (!found) {
    trace::Warn(found.error());
    co_await stream->Close();
    co_return platform::fail(found.error());
  }
  auto [resolver, tuple] = std::move(*found);
  if (tuple.f.SrcPort > 0) {
    auto [address, has] = stream->GetIPAddress();
    trace::Access(has ? address : std::string("0.0.0.0"), tuple.f.TupleString());
  }
  co_return co_await resolver->Resolve(flowID, std::move(stream));
}

Status Tunnel::Close() {
  table_->releaseFlows();
  return platform::ok();
}

void Tunnel::Release() { table_->releaseFlows(); }

void Tunnel::Add(const Flow& flow, std::shared_ptr<tunnel::Resolver> resolver, HttpRule hs, PortRule ps) {
  table_->addToFlows(flow, std::move(resolver), std::move(hs), std::move(ps));
}

bool Tunnel::Remove(const Flow& flow) { return table_->removeFromFlows(flow); }

Task<Status> Tunnel::AcceptHttp(HttpRule rule) {
  // Named: g++ 12 destroys a braced temporary inside co_await twice.
  std::vector<HttpRule> rules{std::move(rule)};
  co_return co_await initHttps(std::move(rules));
}

Status Tunnel::AcceptPort(const PortRule& rule) { return initPorts({rule}); }

Status Tunnel::RemoveHttp(const HttpRule& rule) {
  QRY_TRY(auto flows, tunFlowForHttp(rule));
  table_->removeFromFlows(flows.first);
  table_->removeFromFlows(flows.second);
  return platform::ok();
}

Status Tunnel::RemovePort(const PortRule& rule) {
  QRY_TRY(auto flow, tunFlowForPort(rule));
  table_->removeFromFlows(flow);
  return platform::ok();
}

Task<Status> Tunnel::UpdateHttp(HttpRule rule) {
  QRY_CO_CHECK(RemoveHttp(rule));
  co_return co_await AcceptHttp(std::move(rule));
}

Status Tunnel::UpdatePort(const PortRule& rule) {
  QRY_CHECK(RemovePort(rule));
  return initPorts({rule});
}

Status Tunnel::initPorts(const std::vector<PortRule>& rules) {
  for (const auto& rule : rules) {
    if (!rule || rule->Destination.empty() || rule->Port <= 0) continue;
    Flow flow = ruleFlow("", rule->Port);
    table_->addToFlows(flow, newPortResolver(flow.ID(), rule->Destination, rule->DstPort), nullptr, rule);
  }
  return platform::ok();
}

Task<Status> Tunnel::initHttps(std::vector<HttpRule> rules) {
  for (const auto& rule : rules) {
    if (!rule) continue;
    // Port 443: ACME certificates over a key pair of the rule's own over TLS
    // passed through to the destination. A TLS resolver is made (its key
    // pair read) before any flow of the rule changes; the flows then change
    // without a wait between them.
    std::optional<Result<std::shared_ptr<TLSResolver>>> tls;
    if (rule->UseLetsEnc || (!rule->CA.empty() && !rule->PrivateKey.empty())) {
      tls = co_await newTLSResolver(ex_, rule);
    }
    initHttp(rule);
    if (tls) {
      QRY_CO_CHECK(initHttpTLS(rule, std::move(*tls)));
    } else if (rule->TLS > 0) {
      initHTTPTransparentTLS(rule);
    }
  }
  co_return platform::ok();
}

void Tunnel::initHttp(const HttpRule& rule) {
  auto resolver = newHttpResolver(ex_, rule);
  table_->addToFlows(resolver->flow(), resolver, rule, nullptr);
}

// The same for an ACME rule and a key-pair rule: newTLSResolver tells them
// apart. A rule whose resolver cannot be made keeps no port-443 flow.
Status Tunnel::initHttpTLS(const HttpRule& rule, Result<std::shared_ptr<TLSResolver>> made) {
  if (!made) {
    trace::Warnf("nil TLSResolver returned for domain {}", rule->Domain);
    return platform::fail(made.error());
  }
  table_->addToFlows((*made)->flow(), *made, rule, nullptr);
  return platform::ok();
}

void Tunnel::initHTTPTransparentTLS(const HttpRule& rule) {
  Flow flow = ruleFlow(rule->Domain, kTlsPort);
  table_->addToFlows(flow, newPortResolver(flow.ID(), rule->Destination, rule->TLS), rule, nullptr);
}

}  // namespace qrytide::resolver
