// TLS over any Stream, client and server. The result is itself a Stream with
// one read and one write allowed in flight at once (a relay reads and writes
// the same connection concurrently). closeWrite sends the close_notify alert
// and leaves the read side open; close() closes the underlying stream.
//
//   auto tls = co_await tlsClient(tcp, {.serverName = "example.com", .alpn = {"http/1.1"}});
//   auto srv = co_await tlsServer(pipeEnd, {.certificate = pick, .alpn = {"http/1.1", "acme-tls/1"}});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"
#include "platform/x509.h"

namespace qrytide::platform {

// The TLS 1.3 suites a client offers by default. A build for processors
// without AES instructions lists ChaCha20-Poly1305 first, so that a server
// honouring the client's choice uses it; other builds keep the library's order.
#if QRYTIDE_PREFER_CHACHA20
inline constexpr std::string_view kClientCipherSuites =
    "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384";
#else
inline constexpr std::string_view kClientCipherSuites = "";
#endif

struct TlsClientConfig {
  // Sent as SNI (unless an IP literal) and checked against the certificate.
  std::string serverName;
  // Application protocols offered, in order of preference.
  std::vector<std::string> alpn;
  // PEM file of the trusted roots; empty uses the system's roots.
  std::string caFile;
  // Skips certificate and name verification.
  bool insecure = false;
  // TLS 1.3 cipher suites offered, in order (OpenSSL's colon-separated names);
  // empty keeps the library's order.
  std::string cipherSuites{kClientCipherSuites};
};

// What a server learns from the client before choosing its certificate.
struct ClientHello {
  std::string serverName;          // as sent, without changing its case; "" without SNI
  std::vector<std::string> alpn;   // offered application protocols, in the client's order
  std::string localAddress;
  std::string remoteAddress;
};

// Picks the certificate of one handshake; an error refuses the handshake.
// It runs on the loop and may await (offload blocking work).
using CertificateCallback = std::function<Task<Result<CertificatePtr>>(const ClientHello&)>;

struct TlsServerConfig {
  CertificateCallback certificate;
  // Protocols the server speaks, in its order of preference: the first of
  // them that the client offers is chosen. Empty: no ALPN answer.
  std::vector<std::string> alpn;
};

class TlsStream : public Stream {
 public:
  // The protocol agreed by ALPN, "" when none.
  virtual std::string negotiatedProtocol() const = 0;
  // The SNI name the client asked for (server side) or sent (client side).
  virtual std::string serverName() const = 0;
  // The negotiated cipher suite's standard name ("TLS_AES_128_GCM_SHA256").
  virtual std::string cipherSuite() const = 0;
};

using TlsStreamPtr = std::shared_ptr<TlsStream>;

// Run the handshake over `next` and return the TLS stream. A failed handshake
// closes `next`; errors begin "tls: ".
Task<Result<TlsStreamPtr>> tlsClient(StreamPtr next, TlsClientConfig config);
Task<Result<TlsStreamPtr>> tlsServer(StreamPtr next, TlsServerConfig config);

}  // namespace qrytide::platform
