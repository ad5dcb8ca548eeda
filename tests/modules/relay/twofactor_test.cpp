/*
 * Checks the relay's two-factor sign-in from the arithmetic up to the HTTP gate. Passcodes are
 * compared with published vectors and with the oathtool command, and QR images are read back by
 * zbarimg, so the relay's own code is not its only judge. The gate tests build a TwoFactorSite,
 * serve its chain and drive it with Visitors: a setup GET yields a secret through the QR image,
 * oathtool turns that into a passcode, and a POST enrols or signs in. Time comes from the site's
 * fixed clock, and results are read from replies, the recorder, the trace log, the configuration
 * and its saved file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "gate_support.h"
#include "modules/relay/gates.h"
#include "modules/relay/qr.h"
#include "modules/relay/totp.h"
#include "modules/trace/trace.h"
#include "platform/base64.h"
#include "platform/tcp.h"
#include "support/async.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace qrytide::relay {
namespace {

using namespace std::chrono_literals;
using gatetest::contains;
using gatetest::Reply;
using gatetest::Visitor;
using testing::RecordingHandler;
using testing::RelayTestServer;
using totp::Time;

Time at(std::int64_t unixSeconds) { return Time(std::chrono::seconds(unixSeconds)); }

// oathtool's code for the Base32 secret at the time.
std::string oathCode(const std::string& secret, Time t) {
  // The count goes straight into oathtool's "@" form of a time, which means seconds since the
  // epoch.
  auto seconds = t.time_since_epoch().count();
  auto out = testing::runShellCommand("oathtool --totp -b " + testing::shellQuote(secret) + " --now '@" +
                                      std::to_string(seconds) + "'");
  // A failing command marks the test as failed but does not stop it; the caller then gets whatever
  // was printed as the code.
  EXPECT_EQ(out.status, 0) << out.output;
  return std::string(http::trimBlanks(out.output));
}

// What zbarimg reads from the PNG bytes, and the image's width and height.
struct Decoded {
  std::string text;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Anything that is not a PNG gives a zero size and empty text, and an image zbarimg can't read
// gives its size with empty text, so callers see a mismatch instead of a crash.
Decoded readQR(const std::string& png) {
  Decoded d;
  // PNG stores its numbers with the highest byte first. The cast through unsigned char stops sign
  // extension: 200 is stored as 00 00 00 C8, and a signed C8 would become FFFFFFC8.
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned char>(png[at + 3]);
  };
  // The 8-byte signature, a 4-byte chunk length and the name IHDR come before the width at 16 and
  // the height at 20, so 24 bytes are the least that can be read.
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") return d;
  d.width = be32(16);
  d.height = be32(20);
  testing::TempDir dir;
  testing::writeFile(dir.file("qr.png"), png);
  auto out = testing::runShellCommand("zbarimg --quiet --raw " + testing::shellQuote(dir.file("qr.png")) + " 2>/dev/null");
  d.text = out.output;
  // zbarimg ends its output with a newline that is not part of the QR text; only that one is
  // removed.
  if (d.text.ends_with("\n")) d.text.pop_back();
  return d;
}

// The times 1111111109 and 1111111111 are two seconds apart but on either side of a step boundary,
// 37037037 * 30 = 1111111110, so their codes must differ. The last time does not fit in 32 bits.
TEST(RelayTotp, RFC6238VectorsAndBase32) {
  const std::string secret = totp::base32Encode("12345678901234567890");
  EXPECT_EQ(secret, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const std::pair<std::int64_t, std::string> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [t, code] : vectors) {
    EXPECT_EQ(totp::codeAt(secret, at(t), 8), code) << t;
    // The six-digit code is the same number modulo a smaller power of ten, so it is the tail of
    // the eight-digit one: 94287082 gives 287082.
    EXPECT_EQ(totp::codeAt(secret, at(t)), code.substr(2)) << t;
    EXPECT_TRUE(totp::validate(code.substr(2), secret, at(t))) << t;
  }
  // RFC 4648 vectors, and the forms a stored secret may take.
  const std::pair<std::string, std::string> base32[] = {
      {"", ""},          {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (const auto& [bytes, text] : base32) {
    EXPECT_EQ(totp::base32Encode(bytes), text);
    EXPECT_EQ(totp::base32Decode(text), bytes) << text;
  }
  EXPECT_EQ(totp::base32Decode("mzxw 6ytb oi======"), "foobar");
  EXPECT_EQ(totp::base32Decode("MZXW1"), std::nullopt);  // "1" is not Base32
  EXPECT_EQ(totp::base32Decode("MZX"), std::nullopt);    // no whole number of bytes

  const Time t = at(1111111109);
  // The right code here is 081804. The inputs are near misses: nothing, a digit short, a digit too
  // many, a letter O for the zero, and a blank inside.
  for (std::string bad : {"", "08180", "0818044", "O81804", "081 04"}) {
    EXPECT_FALSE(totp::validate(bad, secret, t)) << bad;
  }
  // The passcode is right for this time, so it is the secret that gets it refused.
  EXPECT_FALSE(totp::validate("081804", "", t));
  EXPECT_FALSE(totp::validate("081804", "not base32!", t));
}

TEST(RelayTotp, GeneratedKeysAgainstOathtool) {
  auto key = totp::generate(kOTPIssuer, "site.test");
  ASSERT_TRUE(key.has_value());
  // 32 Base32 characters of 5 bits are 160 bits, or 20 bytes, with no padding needed.
  EXPECT_EQ(key->secret.size(), 32u);
  EXPECT_EQ(totp::base32Decode(key->secret)->size(), totp::kSecretSize);
  // Compared as a whole string, so the order of the parameters counts as well as their values.
  EXPECT_EQ(key->url, "otpauth://totp/Quarrytide-Client:site.test?algorithm=SHA1&digits=6&issuer=Quarrytide-Client"
                      "&period=30&secret=" + key->secret);
  // The same issuer and account must still give another secret.
  EXPECT_NE(totp::generate(kOTPIssuer, "site.test")->secret, key->secret);

  // Only the current step and its neighbours pass.
  const Time t = at(1767225610);
  // The time is 10 seconds into a step (58907520 * 30 = 1767225600), so moving by whole periods
  // lands equally far into the steps around it. Offsets -1, 0 and 1 must pass, -2 and 2 must fail.
  for (int d = -2; d <= 2; ++d) {
    std::string code = oathCode(key->secret, t + d * totp::kPeriod);
    EXPECT_EQ(code, totp::codeAt(key->secret, t + d * totp::kPeriod)) << d;
    EXPECT_EQ(totp::validate(code, key->secret, t), std::abs(d) <= 1) << d << " " << code;
  }
}

// The long name makes a dense QR code that must still be readable at this size. In the failing
// case, 1000 bytes need at least a version 22 code, 105 modules a side, which can't fit in 100
// pixels.
TEST(RelayQR, APNGOfTwoHundredPixelsThatZbarReads) {
  const std::string uri = totp::keyURL(kOTPIssuer, "a-rather-long-subdomain-name.tunnel.example.com",
                                       "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  auto png = qrPNG(uri, kQRSize);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  auto decoded = readQR(*png);
  EXPECT_EQ(decoded.width, 200u);
  EXPECT_EQ(decoded.height, 200u);
  EXPECT_EQ(decoded.text, uri);
  // Too many modules for the pixels: an error, no image.
  EXPECT_FALSE(qrPNG(std::string(1000, 'x'), 100).has_value());
}

// A two-factor gate over a recorder, a configuration holding the rule as
// edited after the chain was built, and a clock the test sets.
struct TwoFactorSite {
  // Declared first and so destroyed last: the trace log, and by default the configuration file,
  // are in this folder.
  testing::TempDir dir;
  Configuration config;
  // 10 seconds into a 30-second step, so now - 30s falls in the previous step and now - 60s two
  // steps back.
  Time now = at(1767225610);
  HttpRule rule;
  std::shared_ptr<TwoFactorRedirect> gate;
  std::shared_ptr<RecordingHandler> recorder = std::make_shared<RecordingHandler>();
  std::shared_ptr<Chain> chain = std::make_shared<Chain>();

  TwoFactorSite(std::string domain, std::string configPath = "") {
    // Debug level is needed because the tests look for DEBUG lines as well as errors.
    EXPECT_TRUE(trace::Init(dir.str(), trace::kDebug));
    auto r = std::make_shared<wirlet::HttpServiceRule>();
    r->Domain = domain;
    r->Password = "pbkdf2:sha224:1000$abcdefgh$00";
    r->Requires2FA = true;
    r->Destination = "127.0.0.1";
    r->Port = 8080;
    rule = r;
    // A separate object with the same domain, so the gate's rule and the configuration's rule are
    // not the same one. WebRoot tells which of them was saved.
    auto edited = std::make_shared<wirlet::HttpServiceRule>(*r);
    edited->WebRoot = "/srv/edited";
    auto other = std::make_shared<wirlet::HttpServiceRule>();
    other->Domain = "other.test";
    // The edited rule comes second: the tests find it at index 1, and pop_back removes it.
    config.Https = {other, edited};
    config.ConfigPath = configPath.empty() ? dir.file("config.json") : configPath;
    // The gate is given the address of config and a clock that captures this, so the site must
    // stay where it is, neither copied nor moved, while the gate is in use.
    gate = NewTwoFactorRedirect(rule, {&config, [this] { return now; }});
    // The gate goes before the recorder, so the recorder sees only what the gate lets through.
    chain->Add(gate);
    chain->Add(recorder);
  }
  std::string log() const { return testing::readFile(dir.file("trace.log")); }
};

// The QR image of a setup page.
std::string qrOf(const Reply& page) {
  constexpr std::string_view kData = "data:image/png;base64,";
  auto from = page.body.find(kData);
  if (from == std::string::npos) return {};
  from += kData.size();
  // The Base64 text runs up to the quote that closes the attribute. Text that does not decode
  // gives an empty string, which readQR reports as a zero size.
  return platform::base64Decode(page.body.substr(from, page.body.find('"', from) - from)).value_or("");
}

// A setup GET: the key's secret as the QR image tells it (empty on failure).
Task<std::string> offeredSecret(Visitor& v, const std::string& domain) {
  // This is a real setup request and not a mere look: it offers the visitor a key, and the next
  // setup POST is checked against it. The domain is held by reference, so await the task in the
  // expression that makes it when passing a literal.
  Reply page = co_await v.send("GET", "/two-factor/setup");
  EXPECT_EQ(page.status, 200) << page.raw;
  auto decoded = readQR(qrOf(page));
  EXPECT_EQ(decoded.width, 200u);
  EXPECT_EQ(decoded.height, 200u);
  const std::string prefix = "otpauth://totp/Quarrytide-Client:" + domain +
                             "?algorithm=SHA1&digits=6&issuer=Quarrytide-Client&period=30&secret=";
  EXPECT_TRUE(decoded.text.starts_with(prefix)) << decoded.text;
  // The ASSERT macros contain a plain return, which a coroutine can't have, hence the check by
  // hand; without it substr could throw on a short text.
  if (!decoded.text.starts_with(prefix)) co_return "";
  std::string secret = decoded.text.substr(prefix.size());
  EXPECT_EQ(secret.size(), 32u);
  co_return secret;
}

// The status is a parameter because the gate also sends a Location with its 404 replies.
void expectRedirect(const Reply& reply, int status, std::string_view location) {
  EXPECT_EQ(reply.status, status) << reply.raw;
  EXPECT_EQ(reply.header.get("Location"), location) << reply.raw;
}

TEST(RelayTwoFactorRedirect, EnrolmentThenPasscodes) {
  TwoFactorSite site("tf.test");
  testing::withRelayServer(site.chain, [&](RelayTestServer& server) -> Task<void> {
    Visitor a{server, "tf.test"};
    // With no secret enrolled, ordinary paths and the passcode page alike lead to setup.
    expectRedirect(co_await a.send("GET", "/anything?x=1"), 302, "/two-factor/setup");
    expectRedirect(co_await a.send("GET", "/two-factor/otp"), 302, "/two-factor/setup");
    Reply favicon = co_await a.send("GET", "/favicon.ico");
    expectRedirect(favicon, 404, "/");
    EXPECT_EQ(favicon.body, "<a href=\"/\">Not Found</a>.\n\n");
    expectRedirect(co_await a.send("PUT", "/two-factor/setup"), 404, "/");
    // A passcode without a key offered to this browser.
    expectRedirect(co_await a.send("POST", "/two-factor/setup", "", "otp=123456"), 302, "/two-factor/setup");
    EXPECT_TRUE(contains(site.log(), "[ERROR] OTP key expected not found in session"));

    std::string first = co_await offeredSecret(a, "tf.test");
    // Two steps old: refused, and the next GET offers a new key.
    expectRedirect(co_await a.send("POST", "/two-factor/setup", "", "otp=" + oathCode(first, site.now - 60s)), 302,
                   "/two-factor/setup");
    EXPECT_TRUE(contains(site.log(), "[WARN] could not validate the passcode from the user, make them try again..."));
    std::string second = co_await offeredSecret(a, "tf.test");
    EXPECT_NE(second, first);
    // An offered key is not enrolled until a passcode made from it has been accepted.
    EXPECT_EQ(site.gate->getOTP(), "");
    // The previous step's code, with blanks around it, in the query string.
    // Enrolling signs in with a new session ID.
    const std::string beforeSetup = a.cookie;
    expectRedirect(co_await a.send("POST", "/two-factor/setup?otp=%20" + oathCode(second, site.now - 30s) + "%20+"),
                   302, "/");
    EXPECT_NE(a.cookie, beforeSetup);
    EXPECT_EQ(site.gate->getOTP(), second);
    EXPECT_EQ((co_await a.send("GET", "/two-factor/setup")).body, "recorded");  // past the gate: every path

    // Another browser: the passcode, never a new key.
    Visitor b{server, "tf.test"};
    expectRedirect(co_await b.send("GET", "/x"), 302, "/two-factor/otp");
    expectRedirect(co_await b.send("GET", "/two-factor/setup"), 302, "/two-factor/otp");
    // The passcode is valid, but once a secret is enrolled the setup path does not accept it as a
    // sign-in.
    expectRedirect(co_await b.send("POST", "/two-factor/setup", "", "otp=" + oathCode(second, site.now)), 302,
                   "/two-factor/otp");
    Reply page = co_await b.send("GET", "/two-factor/otp");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, "action=\"/two-factor/otp\"")) << page.body;
    Reply stale = co_await b.send("POST", "/two-factor/otp", "", "otp=" + oathCode(second, site.now - 60s));
    // A refused passcode shows the form again with status 200, where the setup page redirects.
    EXPECT_EQ(stale.status, 200);
    EXPECT_TRUE(contains(stale.body, "action=\"/two-factor/otp\""));
    // The body counts, not the query.
    Reply query = co_await b.send("POST", "/two-factor/otp?otp=" + oathCode(second, site.now), "", "x=1");
    EXPECT_EQ(query.status, 200);
    // Copied before signing in, since the reply replaces the visitor's cookie.
    const std::string planted = b.cookie;
    // The next step's code passes too, and each "+" in a form body decodes to a blank that must be
    // trimmed.
    expectRedirect(co_await b.send("POST", "/two-factor/otp", "", "otp=++" + oathCode(second, site.now + 30s) + "+"),
                   302, "/");
    EXPECT_EQ((co_await b.send("GET", "/y")).body, "recorded");
    // A passcode signs in with a new session ID: the one held before stays out.
    EXPECT_NE(b.cookie, planted);
    Visitor fixated{server, "tf.test", planted};
    expectRedirect(co_await fixated.send("GET", "/y"), 302, "/two-factor/otp");

    Visitor c{server, "tf.test"};
    expectRedirect(co_await c.send("PUT", "/two-factor/otp"), 404, "/two-factor/otp");
    Visitor stranger{server, "unregistered.test"};
    EXPECT_EQ((co_await stranger.send("GET", "/")).status, 500);
  });
  // The two are a's GET of the setup page after enrolling and b's GET of /y; redirects, forms and
  // the 500 reply never reached the recorder.
  EXPECT_EQ(site.recorder->requests.size(), 2u);
  auto log = site.log();
  EXPECT_TRUE(contains(log, "[INFO] otp validated, setting auth in session")) << log;
  EXPECT_TRUE(contains(log, "[DEBUG] validated setup passcode")) << log;
  EXPECT_FALSE(contains(log, "[ERROR] failed")) << log;

  // The file: the configuration's own rule (edited after the chain was
  // built) with the secret, and the other rule kept.
  auto file = testing::readFile(site.config.ConfigPath);
  EXPECT_TRUE(contains(file, "\"otp\": \"" + site.gate->getOTP() + "\"")) << file;
  EXPECT_TRUE(contains(file, "\"webRoot\": \"/srv/edited\"")) << file;
  EXPECT_TRUE(contains(file, "\"domain\": \"other.test\"")) << file;
  // Still two rules: the secret went into the existing rule for the domain, and nothing was
  // appended. Stopping here also guards the index below.
  ASSERT_EQ(site.config.Https.size(), 2u);
  EXPECT_EQ(site.config.Https[1]->OTP, site.gate->getOTP());
  EXPECT_EQ(site.config.Https[1]->WebRoot, "/srv/edited");
}

TEST(RelayTwoFactorRedirect, AFailedSaveIsLoggedAndTheSecretStaysEnrolled) {
  testing::TempDir elsewhere;
  // The parent folder does not exist, so the configuration can't be written, while the trace log
  // still works in the site's own folder.
  TwoFactorSite site("save.test", elsewhere.file("missing/folder/config.json"));
  site.config.Https.pop_back();  // no rule of that domain: the gate's own is appended
  std::string secret;
  testing::withRelayServer(site.chain, [&](RelayTestServer& server) -> Task<void> {
    Visitor a{server, "save.test"};
    secret = co_await offeredSecret(a, "save.test");
    // The visitor is let in although the save fails.
    expectRedirect(co_await a.send("POST", "/two-factor/setup", "", "otp=" + oathCode(secret, site.now)), 302, "/");
    Visitor b{server, "save.test"};
    // The secret held in memory is enough for other browsers to be asked for a passcode.
    expectRedirect(co_await b.send("GET", "/"), 302, "/two-factor/otp");
  });
  EXPECT_EQ(site.gate->getOTP(), secret);
  ASSERT_EQ(site.config.Https.size(), 2u);
  EXPECT_EQ(site.config.Https[1]->OTP, secret);
  // The port comes from the rule the gate was built with, which shows that this is the rule
  // appended.
  EXPECT_EQ(site.config.Https[1]->Port, 8080);
  EXPECT_TRUE(contains(site.log(), "[ERROR] failed to create temp configuration file")) << site.log();
}

// B's request must enter the gate before A enrols and finish after it. Sending the headers first
// and holding back the body gives that order.
TEST(RelayTwoFactorRedirect, OfTwoConcurrentEnrolmentsTheFirstStays) {
  TwoFactorSite site("race.test");
  std::string first;
  testing::withRelayServer(site.chain, [&](RelayTestServer& server) -> Task<void> {
    Visitor a{server, "race.test"};
    Visitor b{server, "race.test"};
    first = co_await offeredSecret(a, "race.test");
    std::string late = co_await offeredSecret(b, "race.test");
    // B's form is on its way while A enrols.
    const std::string body = "otp=" + oathCode(late, site.now);
    // A raw connection is used because the headers and the body have to go out at different
    // moments.
    auto conn = co_await platform::dialTcp(server.address(), 5s);
    CO_ASSERT_TRUE(conn.has_value());
    auto c = *conn;
    (void)co_await c->write("POST /two-factor/setup HTTP/1.1\r\nHost: race.test\r\nCookie: " + b.cookie +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    // Gives the server time to take in B's headers while no secret is enrolled. If they arrived
    // after A's enrolment, B would be turned away without its passcode being checked, and the
    // count at the end would be 1.
    co_await testing::sleepFor(100ms);
    expectRedirect(co_await a.send("POST", "/two-factor/setup", "", "otp=" + oathCode(first, site.now)), 302, "/");
    (void)co_await c->write(body);
    std::string raw;
    std::array<std::byte, 4096> buf;
    // The request asks for the connection to be closed, so the loop reads until the end; the
    // deadline keeps a silent server from hanging the test.
    c->setReadDeadline(std::chrono::steady_clock::now() + 5s);
    while (auto n = co_await c->read(buf)) raw.append(reinterpret_cast<const char*>(buf.data()), *n);
    (void)c->close();
    // B's code matches B's own key, yet A's secret is already in place, so B is sent to the
    // passcode page and not signed in.
    expectRedirect(gatetest::parseReply(raw), 302, "/two-factor/otp");
    // B is not past the gate.
    expectRedirect(co_await b.send("GET", "/"), 302, "/two-factor/otp");
  });
  EXPECT_EQ(site.gate->getOTP(), first);
  EXPECT_TRUE(contains(testing::readFile(site.config.ConfigPath), "\"otp\": \"" + first + "\""));
  // B's passcode was checked (after its form arrived), not turned away before.
  auto log = site.log();
  std::size_t checked = 0;
  // Counts the log lines written when a passcode is checked, one for A and one for B. Searching
  // again from at + 1 moves past the match just found.
  for (auto at = log.find("will try to validate with input"); at != std::string::npos;
       at = log.find("will try to validate with input", at + 1)) {
    ++checked;
  }
  EXPECT_EQ(checked, 2u) << log;
}

}  // namespace
}  // namespace qrytide::relay
