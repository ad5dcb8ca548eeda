// The JSON twins of the subdomain pages under "/api/client/v1.0/": the
// service's tunnel domains, the account's reserved subdomains, and assigning,
// detaching, reserving and releasing one. They answer to the API key alone
// (the gate's rule for every "/api" path), always with status 200; what went
// wrong is in the reply's "error".
#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/domains.h"
#include "modules/dashboard/json_reply.h"
#include "modules/trace/trace.h"
#include "qrytide/config.h"
#include "qrytide/subdomain_list.h"
#include "quarrytide/client.h"
#include "wirlet/session.h"

namespace qrytide::dashboard {

using platform::Status;
using platform::Task;

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kSubdomainsFailed = "quarrytide subdomains API response error";
constexpr std::string_view kTunnelsFailed = "quarrytide tunnels API response error";
constexpr std::string_view kReserveFailed = "quarrytide subdomain API error";
constexpr std::string_view kRequestNotFound = "subdomain in request not found";
constexpr std::string_view kNotFound = "subdomain not found";

// The text of a failed service call, also written to the error log.
std::string logged(const platform::Error& e) {
  trace::Error(e.message());
  return e.message();
}

// The refusal of a route that takes a body: a self-hosted configuration, or a
// body that does not decode into the request; empty text when there is none.
// One co_return of a local: g++ 12 resumes a finished frame when a template
// coroutine co_returns a constant text directly.
template <class T>
Task<std::string_view> refusal(bool unmanaged, http::Request& r, T& request) {
  std::string_view text;
  if (unmanaged) {
    text = kSubdomainsUnmanaged;
  } else if (auto decoded = co_await readJSON(r, request); !decoded) {
    text = kInvalidRequest;
  }
  co_return text;
}

// The first subdomain with exactly this full name.
const quarrytide::Subdomain* byFQDN(const std::vector<quarrytide::Subdomain>& subs, const std::string& fqdn) {
  for (const auto& s : subs) {
    if (s.FQDN() == fqdn) return &s;
  }
  return nullptr;
}

}  // namespace

Task<Status> Dashboard::subdomainEditAPI(http::ResponseWriter& w, http::Request& r, std::string subdomainID,
                                         std::string tunID, std::string action) {
  quarrytide::SubdomainEditRequest request{.SubdomainID = std::move(subdomainID), .TunID = std::move(tunID),
                                           .Action = std::move(action)};
  auto call = [request] { return quarrytide::EditSubdomain(request); };
  auto edited = co_await platform::offload(std::move(call));
  if (!edited) co_return co_await writeFailure(w, logged(edited.error()));
  co_return co_await writeSuccess(w);
}

Task<Status> Dashboard::tenantListAPI(http::ResponseWriter& w, http::Request& r) {
  if (unmanaged()) co_return co_await writeFailure(w, kTenantsUnmanaged);
  const TenantListResponse reply{.Status = true, .Domains = TunnelDomains};
  co_return co_await writeJSON(w, reply);
}

Task<Status> Dashboard::subdomainListAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  if (unmanaged()) co_return co_await writeFailure(w, kSubdomainsUnmanaged);
  if (auto signedIn = co_await initQuarrytideAuth(); !signedIn) {
    co_return co_await writeFailure(w, logged(signedIn.error()));
  }
  auto subs = co_await platform::offload([] { return quarrytide::ListSubdomains(); });
  SubdomainListResponse reply;
  if (subs) {
    reply.Status = true;
    reply.Subdomains = std::move(*subs);
  } else {
    reply.Error = logged(subs.error());
  }
  co_return co_await writeJSON(w, reply);
}

Task<Status> Dashboard::subdomainAssignAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  co_return co_await assignOrReset(w, r, "save");
}

Task<Status> Dashboard::subdomainResetAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  co_return co_await assignOrReset(w, r, "reset");
}

// Assign ("save": to the account's tunnel with this configuration's host
// name, or to none when the account has no such tunnel) and reset ("reset",
// no tunnel) of the subdomain the request names by its full name. Reset signs
// in as assign does, so that it works as the first call of a process.
Task<Status> Dashboard::assignOrReset(http::ResponseWriter& w, http::Request& r, std::string action) {
  SubdomainRequest request;
  if (auto refused = co_await refusal(unmanaged(), r, request); !refused.empty()) {
    co_return co_await writeFailure(w, refused);
  }
  (void)co_await initQuarrytideAuth();
  auto subs = co_await platform::offload([] { return quarrytide::ListSubdomains(); });
  if (!subs) {
    logged(subs.error());
    co_return co_await writeFailure(w, kSubdomainsFailed);
  }
  const quarrytide::Subdomain* sub = byFQDN(*subs, request.Subdomain);
  if (!sub) co_return co_await writeFailure(w, kRequestNotFound);
  std::string tunID;
  if (action == "save") {
    auto tunnels = co_await platform::offload([] { return quarrytide::ListTunnels(); });
    if (!tunnels) {
      logged(tunnels.error());
      co_return co_await writeFailure(w, kTunnelsFailed);
    }
    const std::string hostname = config_ ? config_->Hostname : std::string();
    for (const auto& t : *tunnels) {
      if (t.Hostname == hostname) {
        tunID = t.ID.String();
        break;
      }
    }
  }
  co_return co_await subdomainEditAPI(w, r, sub->ID.String(), std::move(tunID), std::move(action));
}

Task<Status> Dashboard::subdomainReserveAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  quarrytide::DomainRequest request;
  if (auto refused = co_await refusal(unmanaged(), r, request); !refused.empty()) {
    co_return co_await writeFailure(w, refused);
  }
  (void)co_await initQuarrytideAuth();
  auto call = [request] { return quarrytide::ReserveSubdomain(request); };
  auto reserved = co_await platform::offload(std::move(call));
  if (!reserved) {
    logged(reserved.error());
    co_return co_await writeFailure(w, kReserveFailed);
  }
  co_return co_await writeSuccess(w);
}

Task<Status> Dashboard::subdomainReleaseAPI(http::ResponseWriter& w, http::Request& r) {
  auto self = shared_from_this();
  quarrytide::DomainRequest request;
  if (auto refused = co_await refusal(unmanaged(), r, request); !refused.empty()) {
    co_return co_await writeFailure(w, refused);
  }
  (void)co_await initQuarrytideAuth();
  auto subs = co_await platform::offload([] { return quarrytide::ListSubdomains(); });
  if (!subs) co_return co_await writeFailure(w, logged(subs.error()));
  const quarrytide::Subdomain* sub = byFQDN(*subs, request.Subdomain + "." + request.Domain);
  if (!sub) co_return co_await writeFailure(w, kNotFound);
  quarrytide::SubdomainEditRequest edit{.SubdomainID = sub->ID.String(), .TunID = sub->TunID.String(),
                                        .Action = "release"};
  auto call = [edit] { return quarrytide::EditSubdomain(edit); };
  auto released = co_await platform::offload(std::move(call));
  if (!released) co_return co_await writeFailure(w, logged(released.error()));
  co_return co_await writeSuccess(w);
}

}  // namespace qrytide::dashboard
