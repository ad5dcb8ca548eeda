/*
 * Runs the SOCKS5 handshake of Dial against a scripted peer on the other end of a pipe, so that
 * request bytes, split replies and silences can be set exactly. A test fills a Script,
 * dialScripted runs serve on one end and Dial on the other, and the shared Script brings back what
 * the client sent. The deadline test builds its pipes by hand, since its peers must stall or speak
 * late, which a Script cannot express.
 */
#include "socks/client.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/pipe.h"
#include "support/async.h"
#include "support/stream_io.h"

namespace qrytide::socks {
namespace {

using namespace std::chrono_literals;
using platform::StreamPtr;
using platform::Task;
using testing::readExactText;
using testing::readText;
using testing::writeInPieces;

// The unsigned loop variable keeps bytes from 0x80 up from counting as negative, and the last
// separator is dropped: 0x0A, 0x01 gives "0A 01".
std::string hex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// A scripted SOCKS server on one pipe end: reads the greeting, answers with
// helloReply, reads the CONNECT request by its length, answers with
// connectReply (each `piece` bytes per write), then closes. What it read is
// kept in `got`.
struct Script {
  std::string helloReply;
  // nullopt closes right after the greeting reply; an empty string still reads the CONNECT
  // request, then closes without an answer.
  std::optional<std::string> connectReply;
  std::size_t piece = 1 << 20;
  std::string got;
};

// Whichever step stops the script, control falls through to the close, so the client sees a cut
// reply as end of stream and need not wait for its deadline.
Task<void> serve(StreamPtr s, std::shared_ptr<Script> script) {
  script->got = co_await readExactText(*s, 3);
  if (script->got.size() == 3 && co_await writeInPieces(s, script->helloReply, script->piece) && script->connectReply) {
    std::string head = co_await readExactText(*s, 5);
    std::size_t rest = 0;
    // The fifth byte already belongs to the address: four bytes of IPv4 leave 3, sixteen of IPv6
    // leave 15, and for a name it is the length. Two port bytes follow. "abcdefghijk" has length
    // 11, so 13 more are read. Without the cast, a length above 127 would turn negative where char
    // is signed.
    if (head.size() == 5) rest = head[3] == 1 ? 3 + 2 : head[3] == 4 ? 15 + 2 : static_cast<unsigned char>(head[4]) + 2;
    script->got += head + co_await readExactText(*s, rest);
    (void)co_await writeInPieces(s, *script->connectReply, script->piece);
  }
  (void)s->close();
}

struct Dialed {
  std::string error;  // empty on success
  std::string next;   // the next read after the handshake
  std::string request;
};

Task<Dialed> dialScripted(std::shared_ptr<Script> script, std::string host, std::uint16_t port,
                          std::chrono::milliseconds limit = 2s) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [client, server] = platform::makePipe(ex);
  // The stream and script are passed as parameters, not captured, so the coroutine's own frame
  // keeps them alive after the lambda object is gone.
  auto served = testing::startTask(ex, [](StreamPtr s, std::shared_ptr<Script> sc) -> Task<bool> {
    co_await serve(s, sc);
    co_return true;
  }(server, script));
  Dialed out;
  auto st = co_await Dial(*client, host, port, limit);
  if (!st) out.error = st.error().message();
  if (st) out.next = co_await readText(client);
  (void)client->close();
  // The close above releases a peer still waiting for bytes, as when Dial refuses a name before
  // sending. Only after this wait is `got` final and fit to copy.
  co_await served->wait();
  out.request = script->got;
  co_return out;
}

// The explicit length keeps the trailing zero byte, at which a plain literal would end.
const std::string kHelloOk("\x05\x00", 2);
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

TEST(SocksDial, RequestBytes) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string request;  // after the greeting
  };
  // The host text picks the address type: 01 for IPv4, 04 for IPv6, 03 for a name with its length
  // in front (0B for 11 letters). The port goes high byte first, so 8080 is 1F 90 and 443 is 01
  // BB.
  const Case cases[] = {
      {"10.1.2.3", 8080, "05 01 00 01 0A 01 02 03 1F 90"},
      {"2001:db8::1", 443, "05 01 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB"},
      {"abcdefghijk", 80, "05 01 00 03 0B 61 62 63 64 65 66 67 68 69 6A 6B 00 50"},
      {"", 80, "05 01 00 03 07 69 6E 76 61 6C 69 64 00 50"},  // "invalid"
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>(Script{kHelloOk, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})});
    Dialed got = testing::runLoop(dialScripted(script, c.host, c.port));
    EXPECT_EQ(got.error, "") << c.host;
    EXPECT_EQ(hex(got.request), "05 01 00 " + c.request) << c.host;
  }
  // A name the length byte cannot carry is refused before anything is sent.
  auto script = std::make_shared<Script>(Script{kHelloOk, std::nullopt});
  Dialed got = testing::runLoop(dialScripted(script, std::string(256, 'a'), 80));
  EXPECT_EQ(got.error, "host name too long");
  EXPECT_EQ(got.request, "");
}

TEST(SocksDial, RepliesWholeOrOneBytePerWrite) {
  const std::string ipv4Ok = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
  struct Case {
    std::string name;
    std::string helloReply;
    std::optional<std::string> connectReply;
    std::string error;
    std::string next = "error: EOF";  // read after a successful dial
  };
  // A peer that closes without sending a byte gives a plain EOF, while a partial reply gives an
  // error of its own. How much is enough depends on the address type: nine bytes of an IPv4 reply
  // are too few, yet the short domain reply succeeds with 5 + 1 + 2 = 8. The cut name announces 20
  // bytes and brings 8.
  const Case cases[] = {
      {"no greeting reply", "", std::nullopt, "EOF"},
      {"greeting reply cut", "\x05", std::nullopt,
       "[helloresp] buffer does not included minimum information to be valid"},
      {"method refused", "\x05\xff", std::nullopt, "incompatible hello response from server"},
      {"wrong version", std::string("\x04\x00", 2), std::nullopt, "incompatible hello response from server"},
      {"no connect reply", kHelloOk, "", "EOF"},
      {"nine bytes", kHelloOk, ipv4Ok.substr(0, 9),
       "[connectresp] buffer does not included minimum information to be valid"},
      {"IPv4 success", kHelloOk, ipv4Ok, ""},
      {"refused", kHelloOk, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "CONNECT failure"},
      {"IPv6 cut at 12 bytes", kHelloOk, bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}),
       "[connectresp] reply ends before its address and port are complete"},
      {"IPv6 success", kHelloOk, bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), ""},
      {"unknown address type", kHelloOk, bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), "invalid address type value"},
      {"domain name cut", kHelloOk, bytes({5, 0, 0, 3, 20}) + "proxy.lo",
       "size value for domain name exceeds buffer"},
      {"domain success", kHelloOk, bytes({5, 0, 0, 3, 11}) + "proxy.local" + bytes({0, 80}), ""},
      // Read by its length, a short bound name is a whole reply.
      {"short domain success", kHelloOk, bytes({5, 0, 0, 3, 1}) + "p" + bytes({0, 80}), ""},
      // The target's first bytes stay on the connection.
      {"target speaks first", kHelloOk, ipv4Ok + "TARGET-FIRST", "", "TARGET-FIRST"},
  };
  for (const auto& c : cases) {
    // The large piece delivers each reply in one write, which shows whether Dial reads past its
    // end; single bytes show whether it gathers a reply that arrives in fragments.
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}}) {
      auto script = std::make_shared<Script>(Script{c.helloReply, c.connectReply, piece});
      Dialed got = testing::runLoop(dialScripted(script, "target.test", 80));
      EXPECT_EQ(got.error, c.error) << c.name << " piece " << piece;
      // One byte per write gives the first byte only to a single read.
      const bool data = !c.next.starts_with("error: ");
      if (c.error.empty()) {
        EXPECT_EQ(got.next, piece == 1 && data ? c.next.substr(0, 1) : c.next) << c.name;
      }
    }
  }
}

// A server that reads the greeting and then stays silent, with or without
// reading at all; after a success the deadlines are gone.
TEST(SocksDial, DeadlinesBoundEachStepAndAreClearedOnSuccess) {
  testing::runLoop([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      // The greeting's write itself blocks here, hence the "hello - " prefix on the timeout.
      auto [client, server] = platform::makePipe(ex);  // nobody reads the greeting
      auto st = co_await Dial(*client, "a.test", 80, 50ms);
      EXPECT_EQ(st ? "ok" : st.error().message(), "hello - i/o timeout");
      EXPECT_TRUE(!st && st.error().timeout());
      (void)server->close();
    }
    {
      auto [client, server] = platform::makePipe(ex);
      // Taking the three greeting bytes lets the client's write finish, so the limit now expires
      // while it waits for the reply, and the message has no prefix.
      auto reader = testing::startTask(ex, readExactText(*server, 3));
      auto st = co_await Dial(*client, "a.test", 80, 50ms);
      EXPECT_EQ(st ? "ok" : st.error().message(), "i/o timeout");
      (void)co_await reader->wait();
      (void)server->close();
    }
    {
      auto [client, server] = platform::makePipe(ex);
      auto late = testing::startTask(ex, [](StreamPtr s) -> Task<bool> {
        (void)co_await readExactText(*s, 3);
        (void)co_await s->write(kHelloOk);
        (void)co_await readExactText(*s, 4 + 1 + 6 + 2);  // "a.test":80
        const std::string reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
        (void)co_await s->write(reply);
        // Well past the 50 ms limit: a deadline left over from the handshake would fail the
        // client's read before "LATE" arrives.
        co_await testing::sleepFor(200ms);
        auto w = co_await s->write("LATE");
        co_return w.has_value();
      }(server));
      auto st = co_await Dial(*client, "a.test", 80, 50ms);
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(co_await readText(client), "LATE");
      EXPECT_TRUE(co_await late->wait());
      (void)client->close();
      (void)server->close();
    }
  }());
}

}  // namespace
}  // namespace qrytide::socks
