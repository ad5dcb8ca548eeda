// The tunnel's TCP ports: list, allocate on the edge server, release there.
#include <fmt/format.h>

#include "modules/api/reply.h"
#include "modules/api/runtime_impl.h"
#include "modules/relay/text.h"
#include "modules/trace/trace.h"
#include "wirlet/client/tunnel.h"
#include "wirlet/session.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

// A rule with its port set and the other fields at their defaults. Allocation stores it as the new
// rule; release uses it to tell the flow table and the configuration which port to drop.
PortRule portOnly(int port) { return std::make_shared<const wirlet::PortServiceRule>(wirlet::PortServiceRule{.Port = port}); }

// The TCP rules as a list, for the warning of a release that found none.
std::string listed(const std::vector<PortRule>& rules) {
  std::string out = "[";
  for (const auto& r : rules) {
    if (!r) continue;
    // Anything longer than the opening bracket means an entry was written before, so null rules
    // leave no stray spaces. One rule for port 5000 to app:80 gives "[{port:5000 destination:app
    // dstPort:80}]", no rules give "[]".
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{port:{} destination:{} dstPort:{}}}", r->Port, r->Destination, r->DstPort);
  }
  return out + "]";
}

}  // namespace

// Copies the rules out of their shared pointers, skipping null ones, because the encoder is given
// plain values. Without a configuration the empty list is still encoded and sent.
Task<Status> listPorts(const Collaborators& parts, http::ResponseWriter& w, http::Request&) {
  std::vector<wirlet::PortServiceRule> rules;
  if (parts.config) {
    for (const auto& r : parts.config->Ports) {
      if (r) rules.push_back(*r);
    }
  }
  (void)co_await jsonEncode(w, rules);
  co_return platform::ok();
}

// Asks the edge server for a port first and touches the configuration only once that is granted,
// so a refusal leaves the stored rules as they were. The single reply record is filled in along
// the way and sent at the end, or at once on an early exit.
Task<Status> allocatePort(const Collaborators& parts, http::ResponseWriter& w, http::Request& r) {
  // Every answer but the method's is a 200 that tells the outcome.
  wirlet::PortMgmtResponse reply;
  const std::string method = relay::upper(r.method);
  if (method != "GET" && method != "POST") {
    reply.Error = "invalid method";
    (void)co_await jsonEncode(w, reply, 405);
    co_return platform::ok();
  }
  auto client = wirlet::client::DefaultClient();
  if (!client) {
    trace::Error(kNoClient);
    reply.Error = kNoClient;
    (void)co_await jsonEncode(w, reply);
    co_return platform::ok();
  }
  // Stays empty for GET, so the request names no port; POST puts in the one port from its body.
  std::vector<int> wanted;
  if (method == "POST") {
    wirlet::PortRequest request;
    if (auto st = co_await jsonDecode(*r.body, request); !st) {
      reply.Error = st.error().message();
      (void)co_await jsonEncode(w, reply);
      co_return platform::ok();
    }
    wanted.push_back(request.Port);
  }
  auto allocated = co_await client->AllocatePort(std::move(wanted));
  // A call that failed carries an error, while a call that went through but was refused carries
  // its reason in Message. Both texts go to the client as they are.
  if (!allocated) {
    reply.Error = allocated.error().message();
  } else if (!allocated->Status) {
    reply.Error = allocated->Message;
  } else if (Configuration* config = parts.config; !config) {
    reply.Error = kInternalError;
  } else {
    // A bare rule: a port allocated again loses its old destination.
    config->SetPort(portOnly(allocated->Port));
    if (auto st = co_await saveConfig(*config); !st) {
      trace::Errorf("error saving configuration - {}", st.error().message());
      reply.Error = kInternalError;
    } else {
      reply.Status = true;
      reply.Message = "new port allocated";
      // The port comes from the edge server's answer, not from the request, as a GET never named
      // one.
      reply.Port = allocated->Port;
    }
  }
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

// Releases in a fixed order: edge server, flow table, configuration, save. A failure in one of the
// first two ends the request before the configuration is changed.
Task<Status> releasePort(const Collaborators& parts, http::ResponseWriter& w, http::Request& r) {
  wirlet::BasicResponse reply;
  // Captures the reply by reference, so each call encodes the fields as they stand at that moment.
  // Set them before calling it.
  auto answer = [&](int status = 200) { return jsonEncode(w, reply, status); };
  if (relay::upper(r.method) != "POST") {
    trace::Errorf("invalid method {}", r.method);
    reply.Error = "invalid method";
    (void)co_await answer(405);
    co_return platform::ok();
  }
  wirlet::PortRequest request;
  if (auto st = co_await jsonDecode(*r.body, request); !st) {
    trace::Errorf("request coding error {}", st.error().message());
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  trace::Debugf("release port API call received {}", request.Port);
  auto client = wirlet::client::DefaultClient();
  if (!client) {
    trace::Error(kNoClient);
    reply.Error = kNoClient;
    (void)co_await answer();
    co_return platform::ok();
  }

  // The edge server first: a port it still holds stays configured.
  auto released = co_await client->ReleasePort(request);
  if (!released) {
    trace::Errorf("tun service release port - {}", released.error().message());
    reply.Error = released.error().message();
    (void)co_await answer();
    co_return platform::ok();
  }
  if (!released->Status) {
    trace::Errorf("tun service release port (message) - {}", released->Message);
    reply.Error = released->Message;
    (void)co_await answer();
    co_return platform::ok();
  }
  trace::Debug("finished sending call to wirlet/vantles to release port on service side");

  const PortRule rule = portOnly(request.Port);
  // A missing manager and a failed removal get the same answer. The edge server has already given
  // the port up by now, but the rule stays configured.
  if (!parts.tunManager || !parts.tunManager->RemovePort(rule)) {
    trace::Error("could not remove port from 'tunnel manager'");
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  trace::Debug("removed port from tun manager");

  Configuration* config = parts.config;
  if (!config) {
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  // Not finding the port is only worth a warning: the configuration is saved all the same, and the
  // client is told of success if that works.
  if (config->RemovePort(rule)) {
    trace::Debugf("removed the port {}", request.Port);
  } else {
    trace::Warnf("warning did not remove port ({}), not found?? - {}", request.Port, listed(config->Ports));
  }
  if (auto st = co_await saveConfig(*config); !st) {
    trace::Errorf("error saving configuration - {}", st.error().message());
    reply.Error = "failure saving configuration";
    // Here the detail goes into Message beside a fixed Error text, unlike the earlier failures,
    // which fill in Error alone.
    reply.Message = st.error().message();
  } else {
    reply.Status = true;
    reply.Message = "port released";
  }
  (void)co_await answer();
  co_return platform::ok();
}

}  // namespace qrytide::api
