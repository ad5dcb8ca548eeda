// The traffic-rule handlers: create, update and delete a batch of rules on
// the running tunnel, and the edge server's relay steps they end with.
#include "modules/api/rules.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "certloom/config.h"
#include "modules/api/certs.h"
#include "modules/api/reply.h"
#include "modules/api/resolver.h"
#include "modules/api/runtime_impl.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "platform/unicode.h"
#include "wirlet/client/tunnel.h"
#include "wirlet/session.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

// The lists of a request body; null entries decode as null pointers and are
// skipped. The other keys of the body are ignored.
struct RuleRequest {
  std::vector<HttpRule> Https;
  std::vector<PortRule> Ports;
  std::vector<PortMapping> PortMappings;

  friend constexpr auto jsonFields(json::Tag<RuleRequest>) {
    return json::fields(json::field("https", &RuleRequest::Https), json::field("ports", &RuleRequest::Ports),
                        json::field("portmaps", &RuleRequest::PortMappings));
  }
};

// The rules of a request, as values the handlers prepare and send on.
struct Batch {
  std::vector<wirlet::HttpServiceRule> https;
  std::vector<wirlet::PortServiceRule> ports;
  std::vector<wirlet::PortMapRule> portmaps;
  // The change's turn: held while it edits and saves the configuration.
  std::optional<platform::Mutex::Lock> turn;
  bool empty() const { return https.empty() && ports.empty() && portmaps.empty(); }
};

template <class T>
std::vector<T> present(const std::vector<std::shared_ptr<const T>>& list) {
  std::vector<T> out;
  for (const auto& r : list) {
    if (r) out.push_back(*r);
  }
  return out;
}

// Writes a BasicResponse. The texts are views of named values: g++ 12
// destroys a temporary inside co_await twice.
Task<Status> answer(http::ResponseWriter& w, bool status, std::string_view message, std::string_view error,
                    int code = 200) {
  const wirlet::BasicResponse reply{.Status = status, .Message = std::string(message), .Error = std::string(error)};
  (void)co_await jsonEncode(w, reply, code);
  co_return platform::ok();
}

Task<Status> failure(http::ResponseWriter& w, std::string_view error, const platform::Error& cause) {
  const std::string message = cause.message();
  co_return co_await answer(w, false, message, error);
}

enum class Change { create, update, remove };

bool verifyBatch(const Batch& batch) { return verifyPolicy(policy::DefaultPolicy(), batch.https, batch.ports); }

bool portNumber(int port) { return port >= 0 && port <= 65535; }

// What makes a rule of the batch unusable, before anything is stored or sent
// on: a domain that is not a host name, a port outside 0 to 65535.
std::optional<std::string_view> invalidRule(const Batch& batch) {
  static constexpr std::string_view kDomain = "domain must be a host name of at most 253 characters";
  static constexpr std::string_view kPort = "ports must lie between 0 and 65535";
  for (const auto& rule : batch.https) {
    if (!certloom::validDomainName(rule.Domain)) return kDomain;
    if (!portNumber(rule.Port) || !portNumber(rule.TLS)) return kPort;
  }
  for (const auto& rule : batch.ports) {
    if (!portNumber(rule.Port) || !portNumber(rule.DstPort)) return kPort;
  }
  for (const auto& mapping : batch.portmaps) {
    if (!portNumber(mapping.ListenPort) || !portNumber(mapping.DstPort)) return kPort;
  }
  return std::nullopt;
}

// The start every rule handler shares: POST only, the body decoded, an empty
// batch answered at once, new rules refused when unusable (400) and tested
// against the policy. None when the reply is written already.
// The request's rules, once the change has its turn among the rule changes.
Task<std::optional<Batch>> readBatch(http::ResponseWriter& w, http::Request& r, Change change,
                                     platform::Mutex& changes) {
  if (relay::upper(r.method) != "POST") {
    (void)co_await answer(w, false, "", "invalid method", 405);
    co_return std::nullopt;
  }
  RuleRequest body;
  auto decoded = co_await jsonDecode(*r.body, body);
  if (!decoded && decoded.error().is(http::BodyTooLargeError())) {
    (void)co_await answer(w, false, "", "request body too large", 413);
    co_return std::nullopt;
  }
  if (!decoded) {
    if (change != Change::remove) trace::Error(decoded.error());
    (void)co_await answer(w, false, "", kInternalError);
    co_return std::nullopt;
  }
  Batch batch{.https = present(body.Https), .ports = present(body.Ports), .portmaps = present(body.PortMappings)};
  if (batch.empty()) {
    (void)co_await answer(w, true, "no rules specified in request", "");
    co_return std::nullopt;
  }
  // A rule stored before these checks can still be deleted.
  if (auto invalid = change != Change::remove ? invalidRule(batch) : std::nullopt) {
    (void)co_await answer(w, false, *invalid, "invalid traffic rule", 400);
    co_return std::nullopt;
  }
  if (change != Change::remove && !verifyBatch(batch)) {
    if (change == Change::update) trace::Warn("request changes are not valid under current policy");
    (void)co_await answer(w, false, "", "changes violate policy", 403);
    co_return std::nullopt;
  }
  auto turn = co_await changes.lock();
  if (!turn) co_return std::nullopt;
  batch.turn.emplace(std::move(*turn));
  co_return batch;
}

// Lower-cases the domain and sets "secure" for a rule served over TLS. A
// rule's own certificate and key are stored beside the configuration and the
// rule then names the stored files. With Let's Encrypt a certificate and key
// sent along are dropped: nothing serves them, and they would be saved and
// sent to the edge server with every relay request.
Task<Status> prepareHttp(wirlet::HttpServiceRule& rule, const std::string& dirPath) {
  rule.Domain = platform::unicode::toLower(rule.Domain);
  if (rule.UseLetsEnc) {
    rule.Secure = true;
    rule.CA.clear();
    rule.PrivateKey.clear();
  } else if (!rule.CA.empty() && !rule.PrivateKey.empty()) {
    // Named: g++ 12 destroys a temporary inside co_await twice.
    auto import = [dirPath, domain = rule.Domain, ca = rule.CA, key = rule.PrivateKey] {
      return importCustomCerts(dirPath, domain, ca, key);
    };
    auto paths = co_await platform::offload(std::move(import));
    if (!paths) co_return platform::fail(paths.error());
    rule.CA = paths->ca;
    rule.PrivateKey = paths->key;
    rule.Secure = true;
  } else if (rule.TLS > 0) {
    rule.Secure = true;
  }
  co_return platform::ok();
}

template <class T>
std::shared_ptr<const T> shared(const T& rule) {
  return std::make_shared<const T>(rule);
}

using RegisterHttp = Task<Status> (TunManager::*)(const HttpRule&);

// Prepares each HTTP rule in order, registers its flows with `registerFlows`
// and puts it into the configuration. On a failure its reply is written and
// false returned; the rules before it stay.
Task<bool> putHttpRules(http::ResponseWriter& w, const Collaborators& parts, std::vector<wirlet::HttpServiceRule>& rules,
                        RegisterHttp registerFlows, std::string_view registerFailure) {
  for (auto& rule : rules) {
    if (auto st = co_await prepareHttp(rule, parts.config->DirPath); !st) {
      (void)co_await failure(w, "failure importing custom certificate and key", st.error());
      co_return false;
    }
    auto stored = shared(rule);
    if (auto st = co_await ((*parts.tunManager).*registerFlows)(stored); !st) {
      (void)co_await failure(w, registerFailure, st.error());
      co_return false;
    }
    parts.config->SetHttpRule(std::move(stored));
  }
  co_return true;
}

// How every handler ends once its local changes are made: the edge server's
// step went through, the configuration is saved, and `done` is the reply.
Task<Status> finish(http::ResponseWriter& w, const Status& relayed, std::string_view relayFailure,
                    const Configuration& config, std::string_view done) {
  if (!relayed) co_return co_await failure(w, relayFailure, relayed.error());
  if (auto st = co_await saveConfig(config); !st) {
    co_return co_await failure(w, "failure saving configuration", st.error());
  }
  co_return co_await answer(w, true, done, "");
}

// One relay request; a reply's "status" false is a failure with its "error"
// when `examine`.
Task<Status> relayStep(bool make, bool examine, const wirlet::RelayRequest& request) {
  auto client = wirlet::client::DefaultClient();
  if (!client) co_return platform::fail(std::string(kNoClient));
  platform::Result<wirlet::RelayResponse> reply;
  if (make) {
    reply = co_await client->MakeRelay(request);
  } else {
    reply = co_await client->DropRelay(request);
  }
  if (!reply) co_return platform::fail(reply.error());
  if (examine && !reply->Status) co_return platform::fail(reply->Error);
  co_return platform::ok();
}

wirlet::RelayRequest relayRequest(std::vector<wirlet::HttpServiceRule> https, std::vector<wirlet::PortServiceRule> ports,
                                  std::vector<wirlet::PortMapRule> portmaps) {
  return {.Https = std::move(https), .Ports = std::move(ports), .PortMappings = std::move(portmaps)};
}

}  // namespace

bool verifyPolicy(const policy::Policy& policy, const std::vector<wirlet::HttpServiceRule>& https,
                  const std::vector<wirlet::PortServiceRule>& ports) {
  for (const auto& rule : https) {
    if (!policy.Accept(rule.Destination, rule.Port)) return false;
    // The rule's TLS traffic is passed to the destination on its "tls" port.
    if (rule.TLS > 0 && !policy.Accept(rule.Destination, rule.TLS)) return false;
    if (rule.UpstreamURL.empty()) continue;
    auto upstream = policy::upstreamDestination(rule.UpstreamURL);
    if (!upstream || !policy.Accept(upstream->host, upstream->port)) return false;
  }
  for (const auto& rule : ports) {
    if (!policy.Accept(rule.Destination, rule.DstPort)) return false;
  }
  return true;
}

void APIResolver::addRuleRoutes() {
  (void)mux_->handle("/api/client/v1.0/traffic/update", route(&APIResolver::updateTrafficRule));
  (void)mux_->handle("/api/client/v1.0/traffic/create", route(&APIResolver::createTrafficRule));
  (void)mux_->handle("/api/client/v1.0/traffic/delete", route(&APIResolver::deleteTrafficRule));
}

Task<Status> APIResolver::CreateRelays(std::vector<wirlet::HttpServiceRule> https,
                                       std::vector<wirlet::PortServiceRule> ports,
                                       std::vector<wirlet::PortMapRule> portmaps) {
  const auto request = relayRequest(std::move(https), std::move(ports), std::move(portmaps));
  co_return co_await relayStep(true, true, request);
}

Task<Status> APIResolver::UpdateRelays(std::vector<wirlet::HttpServiceRule> https,
                                       std::vector<wirlet::PortServiceRule> ports,
                                       std::vector<wirlet::PortMapRule> portmaps) {
  const auto request = relayRequest(std::move(https), std::move(ports), std::move(portmaps));
  QRY_CO_CHECK(co_await relayStep(false, false, request));
  co_return co_await relayStep(true, true, request);
}

Task<Status> APIResolver::DeleteRelays(std::vector<wirlet::HttpServiceRule> https,
                                       std::vector<wirlet::PortServiceRule> ports,
                                       std::vector<wirlet::PortMapRule> portmaps) {
  const auto request = relayRequest(std::move(https), std::move(ports), std::move(portmaps));
  co_return co_await relayStep(false, true, request);
}

Task<Status> APIResolver::createTrafficRule(http::ResponseWriter& w, http::Request& r) {
  auto batch = co_await readBatch(w, r, Change::create, RuleChanges());
  if (!batch) co_return platform::ok();
  Configuration& config = *parts_.config;
  if (!co_await putHttpRules(w, parts_, batch->https, &TunManager::AcceptHttp, "failure adding the http traffic relay")) {
    co_return platform::ok();
  }
  for (const auto& rule : batch->ports) {
    auto stored = shared(rule);
    if (auto st = parts_.tunManager->AcceptPort(stored); !st) trace::Error(st.error());
    config.SetPort(std::move(stored));
  }
  for (const auto& mapping : batch->portmaps) config.SetPortMapping(shared(mapping));
  if (!batch->portmaps.empty()) {
    if (auto st = co_await parts_.portMapper->Refresh(); !st) trace::Error(st.error());
  }
  const auto relayed = co_await CreateRelays(batch->https, batch->ports, batch->portmaps);
  co_return co_await finish(w, relayed, "failure creating the traffic relays", config, "added traffic rule");
}

Task<Status> APIResolver::updateTrafficRule(http::ResponseWriter& w, http::Request& r) {
  auto batch = co_await readBatch(w, r, Change::update, RuleChanges());
  if (!batch) co_return platform::ok();
  Configuration& config = *parts_.config;
  if (!co_await putHttpRules(w, parts_, batch->https, &TunManager::UpdateHttp, "failure updating the traffic relay")) {
    co_return platform::ok();
  }
  for (const auto& rule : batch->ports) {
    auto stored = shared(rule);
    if (auto st = parts_.tunManager->UpdatePort(stored); !st) {
      trace::Error(st.error());
      co_return co_await failure(w, "failure updating the traffic relays", st.error());
    }
    config.SetPort(std::move(stored));
  }
  if (!batch->portmaps.empty()) {
    trace::Debug("received some new portmapping updates");
    for (const auto& mapping : batch->portmaps) config.UpdatePortMapping(shared(mapping));
    if (auto st = co_await parts_.portMapper->Refresh(); !st) trace::Error(st.error());
  }
  const auto relayed = co_await UpdateRelays(batch->https, batch->ports, batch->portmaps);
  co_return co_await finish(w, relayed, "failure updating the traffic relays", config, "existing traffic rule updated");
}

Task<Status> APIResolver::deleteTrafficRule(http::ResponseWriter& w, http::Request& r) {
  auto batch = co_await readBatch(w, r, Change::remove, RuleChanges());
  if (!batch) co_return platform::ok();
  if (auto st = co_await DeleteRelays(batch->https, batch->ports, batch->portmaps); !st) {
    trace::Errorf("dropping relays failure - {}", st.error().message());
    co_return co_await failure(w, "failure dropping the traffic relays", st.error());
  }
  Configuration& config = *parts_.config;
  for (const auto& rule : batch->https) {
    auto sent = shared(rule);
    if (auto st = parts_.tunManager->RemoveHttp(sent); !st) {
      trace::Errorf("error removing http rule - {}", st.error().message());
      co_return co_await failure(w, "failure removing http rule", st.error());
    }
    // The configured rules go whatever the case of their domain, and so do
    // the flows they were registered under: a site stops being served the
    // moment its rule is gone.
    const std::vector<HttpRule> before = config.Https;
    config.RemoveHttpRule(sent);
    for (const auto& gone : before) {
      if (!gone || gone->Domain == rule.Domain || std::ranges::find(config.Https, gone) != config.Https.end()) continue;
      (void)parts_.tunManager->RemoveHttp(gone);
    }
  }
  for (const auto& rule : batch->ports) {
    auto sent = shared(rule);
    if (auto st = parts_.tunManager->RemovePort(sent); !st) {
      trace::Errorf("error removing port rule - {}", st.error().message());
      co_return co_await failure(w, "failure removing port rule", st.error());
    }
    config.ResetPortRule(sent);
  }
  bool mappingsRemoved = false;
  for (const auto& mapping : batch->portmaps) mappingsRemoved |= config.RemovePortMapping(shared(mapping));
  if (mappingsRemoved) {
    if (auto st = co_await parts_.portMapper->Refresh(); !st) trace::Error(st.error());
  }
  const Status relayed = platform::ok();  // dropped before the local changes
  co_return co_await finish(w, relayed, "", config, "traffic rule deleted");
}

}  // namespace qrytide::api
