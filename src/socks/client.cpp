/*
 * Runs the client side of a SOCKS5 handshake in lockstep on a stream that is already open:
 * greeting, two-byte reply, CONNECT request, reply. The first failure ends the coroutine without
 * closing the stream or clearing the deadline last set. Replies are read through the shared wire
 * helpers, and the code here turns their outcome into errors.
 */
#include "socks/client.h"

#include <fmt/format.h>

#include "socks/wire.h"

namespace qrytide::socks {

namespace {

using namespace wire;

// The shortest CONNECT reply a server may send: an IPv4 bound address.
constexpr std::size_t kMinConnectReply = 10;

platform::Error helloRespTooShort() {
  return platform::Error("[helloresp] buffer does not included minimum information to be valid");
}

// The greeting reply: version 5, method "no authentication".
platform::Task<platform::Status> readHelloResp(platform::Stream& conn) {
  Bytes reply(2);
  auto [got, st] = co_await fill(conn, reply);
  if (!st) {
    // No byte at all, or an error other than end of stream, is passed on as it is; one byte and
    // then the end becomes the too-short error.
    if (got == 0 || st.error().kind() != platform::ErrorKind::eof) co_return platform::fail(std::move(st).error());
    co_return platform::fail(helloRespTooShort());
  }
  if (reply[0] != kVersion || reply[1] != kMethodNone)
    co_return platform::fail("incompatible hello response from server");
  co_return platform::ok();
}

platform::Task<platform::Status> readConnectResp(platform::Stream& conn) {
  auto reply = co_await readConnectReply(conn);
  if (!reply.read) {
    const platform::Error& err = reply.read.error();
    // Nothing at all, or a deadline or failure of the connection: that error.
    if (reply.bytes.empty() || err.kind() != platform::ErrorKind::eof) co_return platform::fail(err);
    // Ten bytes are a 4-byte header, a 4-byte address and a 2-byte port. A domain reply that ends
    // after 12 bytes passes this test, and the place of the cut then picks the message.
    if (reply.bytes.size() < kMinConnectReply)
      co_return platform::fail("[connectresp] buffer does not included minimum information to be valid");
    if (reply.cut == ConnectReply::Cut::domainName)
      co_return platform::fail("size value for domain name exceeds buffer");
    co_return platform::fail("[connectresp] reply ends before its address and port are complete");
  }
  // Tested before the reply code, so a refusal that carries an unknown address type is reported as
  // the address type error.
  if (reply.badAddressType) co_return platform::fail("invalid address type value");
  if (reply.code() != 0) co_return platform::fail("CONNECT failure");
  co_return platform::ok();
}

}  // namespace

platform::Task<platform::Status> Dial(platform::Stream& conn, std::string host, std::uint16_t port,
                                      std::chrono::milliseconds limit) {
  // An empty host would otherwise be encoded as a domain name of length zero.
  if (host.empty()) host = kEmptyHostName;
  QRY_CO_TRY(auto request, connectRequest(host, port));
  // Evaluated anew for each step, so a slow step takes no time from the next: with a limit of 5
  // seconds the four steps may take nearly 20 in all.
  auto deadline = [limit] { return platform::steadyClock().after(limit); };

  const Bytes hello{kVersion, 1, kMethodNone};
  conn.setWriteDeadline(deadline());
  if (auto st = co_await writeAll(conn, hello); !st)
    co_return platform::fail(platform::Error(fmt::format("hello - {}", st.error().message()), st.error().kind()));
  conn.setReadDeadline(deadline());
  QRY_CO_CHECK(co_await readHelloResp(conn));

  conn.setWriteDeadline(deadline());
  QRY_CO_CHECK(co_await writeAll(conn, request));
  conn.setReadDeadline(deadline());
  QRY_CO_CHECK(co_await readConnectResp(conn));
  conn.setDeadline(platform::kNoDeadline);
  co_return platform::ok();
}

}  // namespace qrytide::socks
