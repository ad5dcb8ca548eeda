// TLS over the in-memory pipe for the benchmarks: both handshakes on the
// shared loop, the server holding a test CA's certificate for "bench.test".
// The client offers `cipherSuites` (one name fixes the cipher; "" offers the
// build's default list).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "bench_loop.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/tls.h"
#include "support/testcerts.h"

namespace qrytide::bench {

// The suites compared on a target without AES instructions.
inline constexpr const char* kAes128Gcm = "TLS_AES_128_GCM_SHA256";
inline constexpr const char* kChaCha20 = "TLS_CHACHA20_POLY1305_SHA256";

inline const testing::TestCa& benchCa() {
  static testing::TestCa* c = new testing::TestCa;
  return *c;
}

struct TlsEnds {
  platform::TlsStreamPtr client, server;
};

inline platform::Task<TlsEnds> tlsOverPipe(std::string cipherSuites) {
  using namespace platform;
  auto ends = makePipe(loop().executor());
  Result<TlsStreamPtr> server = fail("not run");
  Event served;
  boost::asio::co_spawn(
      loop().executor(),
      [](StreamPtr s, CertificatePtr cert, Result<TlsStreamPtr>* out, Event* done) -> Task<void> {
        TlsServerConfig config{.certificate = [cert](const ClientHello&) -> Task<Result<CertificatePtr>> {
          co_return cert;
        }};
        *out = co_await tlsServer(std::move(s), std::move(config));
        done->set();
      }(ends.second, benchCa().issue({"bench.test"}), &server, &served),
      boost::asio::detached);
  TlsClientConfig config{.serverName = "bench.test", .caFile = benchCa().caFile()};
  if (!cipherSuites.empty()) config.cipherSuites = std::move(cipherSuites);
  auto client = co_await tlsClient(ends.first, std::move(config));
  Status waited = co_await served.wait();
  (void)waited;
  if (!client || !server) throw std::runtime_error("TLS handshake failed");
  co_return TlsEnds{*client, *server};
}

}  // namespace qrytide::bench
