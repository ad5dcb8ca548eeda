/*
 * Keeps the process's shared certificate configuration and challenge ports, and reads the ACME
 * settings from the environment. Init builds the configuration from the HTTPS rules; the challenge
 * handler and the certificate queries then work from their own shared pointer to it and give null,
 * false or a zero time while there is none. SettingsFromEnvironment stands apart: it touches none
 * of that state and returns its result to the caller.
 */
#include "modules/acme/acme.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/http/mux.h"
#include "platform/http/url.h"
#include "platform/output.h"
#include "platform/quote.h"
#include "qrytide/config.h"

namespace qrytide::acme {

namespace p = platform;
namespace http = platform::http;

namespace {
// Holds 80 and 443 until FixChallengePorts runs.
ChallengePorts gPorts;
std::shared_ptr<certloom::Config> gConfig;
}  // namespace

const ChallengePorts& ChallengePortSettings() { return gPorts; }
void FixChallengePorts() { gPorts = {.http = kHTTPChallengePort, .tlsAlpn = kTLSALPNChallengePort}; }

namespace {

// The non-empty items of a list separated by spaces, tabs or commas.
std::vector<std::string> listItems(std::string_view text) {
  // For "a, b" the comma ends "a", the space right after it gives an empty span that is skipped,
  // and "b" runs to the end of the text.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto end = text.find_first_of(" \t\n,", i);
    if (end == std::string_view::npos) end = text.size();
    if (end > i) out.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

p::Status checkDirectory(std::string_view name, const std::string& url) {
  auto parsed = http::parseUrl(url);
  if (!parsed || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->hostname().empty()) {
    return p::fail(fmt::format("{}: {} is not an http or https address", name, p::quote(url)));
  }
  return p::ok();
}

}  // namespace

p::Result<certloom::AcmeSettings> SettingsFromEnvironment(const EnvLookup& env) {
  // An unset variable and an empty one both come back as "".
  auto get = [&](const char* name) -> std::string {
    if (env) return env(name).value_or("");
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  certloom::AcmeSettings settings;
  // A value made only of separators gives no items and so keeps the default directories.
  if (auto directories = listItems(get(kDirectoriesEnv)); !directories.empty()) {
    for (const auto& d : directories) QRY_CHECK(checkDirectory(kDirectoriesEnv, d));
    settings.directories = std::move(directories);
  }
  settings.caFile = get(kCAFileEnv);
  for (const auto& item : listItems(get(kEABEnv))) {
    auto colon = item.find(':');
    auto at = item.find('@', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || at == std::string::npos || colon == 0 || at == colon + 1 ||
        at + 1 == item.size()) {
      // The message names the variable but not the entry, whose text may include an HMAC key.
      return p::fail(fmt::format("{}: an entry does not read \"<key id>:<HMAC key>@<directory URL>\"", kEABEnv));
    }
    std::string directory = item.substr(at + 1);
    QRY_CHECK(checkDirectory(kEABEnv, directory));
    // A later entry for the same directory text replaces the earlier one.
    settings.eab[directory] = {.keyId = item.substr(0, colon), .hmacKey = item.substr(colon + 1, at - colon - 1)};
  }
  return settings;
}

std::shared_ptr<certloom::Config> CertConfig() { return gConfig; }
void ResetForTesting() { gConfig.reset(); }

void Init() {
  const auto& config = DefaultConfig();
  std::string storage = fmt::format("{}{}{}", config.DirPath, '/', "certs");
  std::vector<std::string> domains;
  for (const auto& rule : config.Https) {
    if (rule && rule->UseLetsEnc) domains.push_back(rule->Domain);
  }
  // The domains gathered above count only when the configuration is built; later calls just
  // initialise the existing one again.
  if (!gConfig) gConfig = certloom::Config::NewConfigEx(storage, "", "", domains, false);
  gConfig->Init();
}

http::HandlerPtr GetChallengeHandle(http::HandlerPtr inner) {
  // The handler captures this pointer, so it keeps its configuration alive even after
  // ResetForTesting.
  auto cfg = gConfig;
  if (!cfg) return nullptr;
  auto mux = std::make_shared<http::ServeMux>();
  (void)mux->handleFunc("/", [cfg, inner](http::ResponseWriter& w, http::Request& r) -> p::Task<p::Status> {
    // True means the challenge has been answered, so the inner handler must not write a second
    // response.
    if (co_await cfg->ServeHTTPMagic(w, r)) co_return p::ok();
    if (inner) co_return co_await inner->serveHttp(w, r);
    w.writeHeader(500);
    co_return p::ok();
  });
  return mux;
}

p::Task<bool> IsCertAvailable(std::string name) {
  // The local copy keeps the configuration alive while the coroutine is suspended.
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
