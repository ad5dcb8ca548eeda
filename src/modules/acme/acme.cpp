#include "modules/acme/acme.h"

#include <fmt/format.h>

#include "platform/http/mux.h"
#include "platform/output.h"
#include "qrytide/config.h"

namespace qrytide::acme {

namespace p = platform;
namespace http = platform::http;

namespace {
ChallengePorts gPorts;
std::shared_ptr<certloom::Config> gConfig;
}  // namespace

const ChallengePorts& ChallengePortSettings() { return gPorts; }
void FixChallengePorts() { gPorts = {.http = kHTTPChallengePort, .tlsAlpn = kTLSALPNChallengePort}; }

std::shared_ptr<certloom::Config> CertConfig() { return gConfig; }
void ResetForTesting() { gConfig.reset(); }

void Init() {
  const auto& config = DefaultConfig();
  std::string storage = fmt::format("{}{}{}", config.DirPath, '/', "certs");
  std::vector<std::string> domains;
  for (const auto& rule : config.Https) {
    if (rule && rule->UseLetsEnc) domains.push_back(rule->Domain);
  }
  if (!gConfig) gConfig = certloom::Config::NewConfigEx(storage, "", "", domains, false);
  gConfig->Init();
}

http::HandlerPtr GetChallengeHandle(http::HandlerPtr inner) {
  auto cfg = gConfig;
  if (!cfg) return nullptr;
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->handleFunc("/", [cfg, inner](http::ResponseWriter& w, http::Request& r) -> p::Task<p::Status> {
    if (co_await cfg->ServeHTTPMagic(w, r)) co_return p::ok();
    if (inner) co_return co_await inner->serveHttp(w, r);
    w.writeHeader(500);
    co_return p::ok();
  });
  return mux;
}

p::Task<bool> IsCertAvailable(std::string name) {
  auto cfg = gConfig;
  if (!cfg) co_return false;
  co_return (co_await cfg->GetCertificate(std::move(name))).has_value();
}

p::Task<p::Time> GetCertExpiration(std::string name) {
  auto cfg = gConfig;
  if (!cfg) co_return p::Time{};
  auto cert = co_await cfg->GetCertificate(std::move(name));
  if (!cert) {
    p::print(cert.error().message() + "\n");
    co_return p::Time{};
  }
  co_return p::Time::fromChrono((*cert)->notAfter());
}

bool IsCertAvailableBlocking(p::Loop& loop, std::string name) { return loop.run(IsCertAvailable(std::move(name))); }

p::Time GetCertExpirationBlocking(p::Loop& loop, std::string name) {
  return loop.run(GetCertExpiration(std::move(name)));
}

}  // namespace qrytide::acme
