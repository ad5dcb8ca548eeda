// The edge server's addresses shown on the overview pages, refreshed after
// each tunnel set-up.
#include "doh/doh.h"
#include "modules/dashboard/dashboard.h"
#include "platform/dns.h"
#include "platform/ip.h"

namespace qrytide::dashboard {

using platform::Result;
using platform::Task;

namespace {

// Appends the answers that are addresses, in their order.
void appendAddresses(const doh::Response& response, std::vector<std::string>& out) {
  for (const auto& answer : response.Answers) {
    if (platform::isIpAddress(answer.Data)) out.push_back(answer.Data);
  }
}

}  // namespace

Task<Result<std::vector<std::string>>> lookupWithDOH(std::string host) {
  std::vector<std::string> addrs;
  auto v4 = co_await doh::LookupAsync(host, doh::kTypeA);
  if (!v4) co_return std::unexpected(v4.error());
  appendAddresses(*v4, addrs);
  auto v6 = co_await doh::LookupAsync(host, doh::kTypeAAAA);
  if (!v6) co_return std::unexpected(v6.error());
  appendAddresses(*v6, addrs);
  co_return addrs;
}

Task<void> Dashboard::updateServerAddrs() {
  if (!config_) co_return;
  auto self = shared_from_this();
  std::string host = config_->ServerHost;
  Result<std::vector<std::string>> addrs;
  if (config_->UseDOH) {
    addrs = co_await lookupWithDOH(host);
  } else {
    auto deadline = platform::steadyClock().after(kServerLookupTimeout);
    // Named apart from the co_await: g++ 12 mishandles temporaries there.
    auto resolve = [host, deadline] { return platform::dns::lookupHost(host, deadline); };
    addrs = co_await platform::offload(std::move(resolve));
  }
  if (!addrs) co_return;
  // The last address of each family wins; an IPv4-mapped IPv6 address
  // counts as IPv4.
  for (const auto& addr : *addrs) {
    std::string text = platform::canonicalIp(addr);
    if (text.empty()) continue;
    (text.find(':') == std::string::npos ? addrV4_ : addrV6_) = text;
  }
}

}  // namespace qrytide::dashboard
