/*
 * Runs a test ACME authority and its DNS server as child processes of one object. The constructor
 * writes a certificate and a JSON configuration to a scratch folder, waits for the DNS server,
 * then calls start(), which launches pebble and polls management() until the root certificate can
 * be read. Ports and configuration path stay in members, so restart() brings pebble back at the
 * same addresses while the DNS server keeps running.
 */
#include "support/pebble.h"

#include <fmt/format.h>

#include <stdexcept>

#include "platform/http/client.h"
#include "support/temp_dir.h"

namespace qrytide::testing {

Pebble::Pebble(Options options)
    : options_(options), port_(freePort()), managementPort_(freePort()), dnsPort_(freePort(true)),
      challtestManagementPort_(freePort()) {
  auto files = listenerCa_.writeFiles("pebble", *listenerCa_.issue({"127.0.0.1", "localhost"}));
  // This fragment goes last inside the "pebble" object, so it has no trailing comma, and the
  // optional part below brings its own leading one. With no binding and a validity of 60 it ends
  // as "externalAccountBindingRequired": false, "certificateValidityPeriod": 60.
  std::string eab = options.requireEab
                        ? fmt::format(R"("externalAccountBindingRequired": true, "externalAccountMACKeys": {{"{}": "{}"}})",
                                      kEabKeyId, kEabHmacKey)
                        : R"("externalAccountBindingRequired": false)";
  if (options.certificateValidityPeriod > 0) {
    eab += fmt::format(R"(, "certificateValidityPeriod": {})", options.certificateValidityPeriod);
  }
  config_ = dir_.write(
      "pebble.json",
      fmt::format(R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
  "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "", {}}}}})",
                  port_, managementPort_, files.certFile, files.keyFile, options.httpPort, options.tlsPort, eab));
  challtest_ = PeerProcess({"pebble-challtestsrv", "-management", fmt::format("127.0.0.1:{}", challtestManagementPort_),
                            "-dns01", fmt::format("127.0.0.1:{}", dnsPort_), "-http01", "", "-https01", "",
                            "-tlsalpn01", "", "-defaultIPv6", ""},
                           dir_.path() + "/challtestsrv.log");
  // A throw here still destroys the members already built, which stops the child and removes the
  // folder; the log is therefore read into the message first.
  if (!waitUntil([&] { return tcpListening(challtestManagementPort_); })) {
    throw std::runtime_error("pebble-challtestsrv did not start: " + readFile(dir_.path() + "/challtestsrv.log"));
  }
  start();
}

// Members go in reverse order of declaration: both processes are stopped before dir_ deletes the
// configuration and logs they use.
Pebble::~Pebble() = default;

void Pebble::start() {
  // Validations at once (no random sleep) and a new authorization per order.
  std::string log = dir_.path() + "/pebble.log";
  // env replaces itself with pebble, so the pid kept here is pebble's own and stop() signals it
  // directly.
  pebble_ = PeerProcess({"env", "PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
                         fmt::format("PEBBLE_WFE_NONCEREJECT={}", options_.nonceRejectPercent), "pebble", "-config",
                         config_, "-dnsserver", fmt::format("127.0.0.1:{}", dnsPort_)},
                        log);
  // Open ports do not yet mean that the root can be served, so a throw from management() counts as
  // "not ready" and is tried again.
  bool up = waitUntil([&] {
    if (!tcpListening(port_) || !tcpListening(managementPort_)) return false;
    try {
      rootPem_ = management("/roots/0");
    } catch (const std::exception&) {
      return false;
    }
    return rootPem_.find("BEGIN CERTIFICATE") != std::string::npos;
  });
  if (!up) throw std::runtime_error("pebble did not start: " + readFile(log));
}

// stop() returns after the old process is reaped, so its listeners are gone before the new one
// binds the same ports.
void Pebble::restart() {
  pebble_.stop();
  start();
}

std::string Pebble::directory() const { return fmt::format("https://127.0.0.1:{}/dir", port_); }

std::string Pebble::management(const std::string& path) const {
  platform::http::Client client({.caFile = caFile(), .timeout = std::chrono::seconds(10), .proxy = ""});
  auto r = client.get(fmt::format("https://127.0.0.1:{}{}", managementPort_, path));
  if (!r) throw std::runtime_error("pebble management " + path + ": " + r.error().message());
  if (r->status != 200) throw std::runtime_error(fmt::format("pebble management {}: status {}", path, r->status));
  return r->body;
}

}  // namespace qrytide::testing
