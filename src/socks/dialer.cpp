/*
 * Opens a TCP connection to a SOCKS5 proxy and has the proxy connect on to the target. Network and
 * port are checked before any connection is made; then come the greeting, a sign-in if the proxy
 * picks it, and the CONNECT exchange. One deadline covers that whole handshake; it is lifted on
 * success, and on failure the stream is closed. The helpers return bare reasons, which the dial
 * method wraps with the network, proxy and address.
 */
#include "socks/dialer.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "platform/tcp.h"
#include "socks/wire.h"

namespace qrytide::socks {

namespace {

using namespace wire;

// The version of the sign-in message (RFC 1929), which is numbered apart from the SOCKS version 5
// in kVersion.
constexpr std::uint8_t kUserPassVersion = 1;

// Called only for a non-zero code, so 0, which means success, has no case.
std::string replyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown code: {}", code);
  }
}

// Reads exactly n bytes, so bytes the target sends right after the reply stay
// on the stream for the caller.
platform::Task<platform::Result<Bytes>> readExact(platform::Stream& s, std::size_t n) {
  Bytes out(n);
  auto [got, st] = co_await fill(s, out);
  if (!st) {
    // A reply cut short, even before its first byte.
    if (st.error().kind() == platform::ErrorKind::eof) co_return platform::fail(platform::UnexpectedEofError());
    co_return platform::fail(std::move(st).error());
  }
  co_return out;
}

// Both lengths travel in one byte, hence the limit of 255; the password may be empty, the user
// name may not. User "ab" with password "xyz" is sent as 1, 2, a, b, 3, x, y, z.
platform::Task<platform::Status> authenticate(platform::Stream& s, const Auth& auth) {
  if (auth.User.empty() || auth.User.size() > 255 || auth.Password.size() > 255)
    co_return platform::fail("invalid username/password");
  Bytes req{kUserPassVersion, static_cast<std::uint8_t>(auth.User.size())};
  req.insert(req.end(), auth.User.begin(), auth.User.end());
  req.push_back(static_cast<std::uint8_t>(auth.Password.size()));
  req.insert(req.end(), auth.Password.begin(), auth.Password.end());
  QRY_CO_CHECK(co_await writeAll(s, req));
  QRY_CO_TRY(auto reply, co_await readExact(s, 2));
  if (reply[1] != 0) co_return platform::fail("username/password authentication failed");
  co_return platform::ok();
}

// The greeting, the optional sign-in and the CONNECT exchange on a connection to the proxy.
platform::Task<platform::Status> handshake(platform::Stream& s, const std::optional<Auth>& auth,
                                           const std::string& host, std::uint16_t port) {
  // Built before the greeting, so a host name that is too long fails with nothing written to the
  // proxy.
  QRY_CO_TRY(auto connect, connectRequest(host, port));
  // The second byte counts the methods that follow. "No authentication" is offered even with
  // credentials, so the proxy may skip the sign-in.
  Bytes hello = auth ? Bytes{kVersion, 2, kMethodNone, kMethodUserPass} : Bytes{kVersion, 1, kMethodNone};
  QRY_CO_CHECK(co_await writeAll(s, hello));
  QRY_CO_TRY(auto chosen, co_await readExact(s, 2));
  if (chosen[0] != kVersion) co_return platform::fail(fmt::format("unexpected protocol version {}", chosen[0]));
  if (chosen[1] == kMethodRejected) co_return platform::fail("no acceptable authentication methods");
  // auth is dereferenced only when it holds a value: a proxy that picks user name and password
  // without being offered it falls into the next branch and is refused.
  if (chosen[1] == kMethodUserPass && auth) {
    QRY_CO_CHECK(co_await authenticate(s, *auth));
  } else if (chosen[1] != kMethodNone) {
    co_return platform::fail(fmt::format("unsupported authentication method {}", chosen[1]));
  }

  QRY_CO_CHECK(co_await writeAll(s, connect));
  auto reply = co_await readConnectReply(s);
  // The header is judged before the outcome of the read, so a proxy that refuses and closes early
  // still gives its reason: 5, 5, 0, 1 and then the end reads "connection refused", not an
  // unexpected end. The address type flag needs its own test because that case leaves no error in
  // reply.read.
  if (reply.hasHeader()) {
    if (reply.version() != kVersion)
      co_return platform::fail(fmt::format("unexpected protocol version {}", reply.version()));
    if (reply.code() != 0) co_return platform::fail(replyText(reply.code()));
    if (reply.badAddressType) co_return platform::fail(fmt::format("unknown address type {}", reply.addressType()));
  }
  if (!reply.read) {
    // A reply cut short, even before its first byte.
    if (reply.read.error().kind() == platform::ErrorKind::eof) co_return platform::fail(platform::UnexpectedEofError());
    co_return platform::fail(std::move(reply.read).error());
  }
  co_return platform::ok();
}

}  // namespace

Dialer::Dialer(std::string proxyAddress, std::optional<Auth> auth)
    : proxy_(std::move(proxyAddress)), auth_(std::move(auth)) {}

platform::Task<platform::Result<platform::StreamPtr>> Dialer::Dial(std::string network, std::string address) const {
  // Copies: the dialer may go away while this runs.
  std::string proxy = proxy_;
  std::optional<Auth> auth = auth_;
  // Every failure names the path; the cause keeps its kind (a timeout stays one).
  auto fail = [&](platform::Error why) {
    return platform::fail(platform::Error::wrap(fmt::format("socks connect {} {}->{}", network, proxy, address),
                                                std::move(why)));
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return fail(platform::Error("network not implemented"));
  auto hp = platform::splitHostPort(address);
  if (!hp) co_return fail(std::move(hp).error());
  int port = -1;
  // At most five digits reach std::stoi, so it cannot throw. An empty port, "http", "+80" or
  // "123456" leaves port at -1, and "65536" is parsed but refused by the range test; 0 is
  // accepted.
  if (!hp->second.empty() && hp->second.size() <= 5 &&
      hp->second.find_first_not_of("0123456789") == std::string::npos)
    port = std::stoi(hp->second);
  if (port < 0 || port > 65535) co_return fail(platform::Error("invalid port " + hp->second));

  auto conn = co_await platform::dialTcp(proxy, kProxyConnectTimeout);
  if (!conn) co_return fail(std::move(conn).error());
  auto s = std::move(*conn);
  // Set once, after the TCP connection stands: connecting has its own limit, and a proxy that
  // answers in small pieces gains no extra time.
  s->setDeadline(platform::steadyClock().after(kHandshakeTimeout));
  auto st = co_await handshake(*s, auth, hp->first, static_cast<std::uint16_t>(port));
  if (!st) {
    // The caller gets only the error, never this stream, so it is closed here.
    s->close();
    co_return fail(std::move(st).error());
  }
  // Left in place, the handshake deadline would cut off the caller's own reads and writes later.
  s->setDeadline(platform::kNoDeadline);
  co_return s;
}

}  // namespace qrytide::socks
