#include "modules/tls/manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "platform/ip.h"
#include "platform/quote.h"
#include "platform/tcp.h"
#include "platform/x509_build.h"
#include "support/async.h"
#include "support/command.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace qrytide::tls {
namespace {

using namespace std::chrono_literals;
namespace p = platform;
namespace fs = std::filesystem;
using testing::runShellCommand;
using testing::shellQuote;
using SystemTime = std::chrono::system_clock::time_point;

constexpr p::Duration kDay = std::chrono::hours(24);

using testing::contains;

// What openssl s_client saw of the server's certificate.
struct Presented {
  bool ok = false;
  std::string serial;  // upper-case hex
  std::string text;    // subject and subject alternative names as openssl prints them
};

// A file's identity and last change, to see whether it was written.
struct Stamp {
  ino_t inode = 0;
  std::int64_t mtimeNs = 0;
  unsigned mode = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_mode & 07777u};
}

std::string storedSerial(const std::string& certFile) {
  auto c = p::ParsedCertificate::fromPem(testing::readFile(certFile));
  return c ? c->serialHex() : "";
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.start();
    p::setStdLogSink([this](std::string_view line) {
      std::lock_guard g(logMu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    loop.run([&]() -> p::Task<void> {
      for (auto& l : listeners) (void)l->close();
      co_return;
    }());
    loop.stop();
    p::setStdLogSink({});
  }

  std::shared_ptr<Manager> make(p::Duration validity = {}, p::Duration renewBefore = {}) {
    auto m = NewManager(cacheDir, "quarrytide-client", validity, renewBefore);
    EXPECT_TRUE(m) << m.error().message();
    (*m)->now = [this] {
      std::lock_guard g(logMu);
      return clock;
    };
    return *m;
  }

  void setClock(SystemTime t) {
    std::lock_guard g(logMu);
    clock = t;
  }

  std::vector<std::string> takeLogs() {
    std::lock_guard g(logMu);
    return std::exchange(logs, {});
  }

  // Serves TLS handshakes on host with the manager's certificate callback and
  // returns the port.
  int serve(const std::shared_ptr<Manager>& m, const std::string& host = "127.0.0.1") {
    auto listener = p::listenTcp(loop.executor(), p::joinHostPort(host, "0"));
    EXPECT_TRUE(listener) << listener.error().message();
    std::shared_ptr<p::TcpListener> l = std::move(*listener);
    listeners.push_back(l);
    p::spawn(loop.executor(), acceptLoop(l, m->certificateCallback()), "accept");
    return l->port();
  }

  static p::Task<void> acceptLoop(std::shared_ptr<p::TcpListener> l, p::CertificateCallback cb) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto conn = co_await l->accept();
      if (!conn) co_return;
      p::spawn(
          ex,
          [](p::StreamPtr c, p::CertificateCallback cb) -> p::Task<void> {
            p::TlsServerConfig config{.certificate = std::move(cb)};
            auto tls = co_await p::tlsServer(c, std::move(config));
            if (tls) (void)(*tls)->close();
          }(std::move(*conn), cb),
          "handshake");
    }
  }

  // One handshake by openssl s_client, with the server name as SNI or none.
  static Presented handshake(const std::string& host, int port, const std::string& sni = "") {
    std::string cmd = "openssl s_client -connect " + shellQuote(p::joinHostPort(host, std::to_string(port))) +
                      (sni.empty() ? " -noservername" : " -servername " + shellQuote(sni)) +
                      " </dev/null 2>/dev/null | openssl x509 -noout -serial -subject -ext subjectAltName 2>&1";
    auto r = runShellCommand(cmd);
    Presented out{.ok = r.status == 0, .text = r.output};
    auto at = r.output.find("serial=");
    if (at != std::string::npos) out.serial = r.output.substr(at + 7, r.output.find('\n', at) - at - 7);
    return out;
  }

  std::string file(const std::string& name) const { return (fs::path(cacheDir) / name).string(); }

  p::Loop loop;
  testing::TempDir dir;
  std::string cacheDir = dir.file("conf/ssc");
  std::vector<std::shared_ptr<p::TcpListener>> listeners;
  std::mutex logMu;
  std::vector<std::string> logs;
  SystemTime clock = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
};

TEST_F(ManagerTest, FirstHandshakeMakesAndStoresACertificateThatTheNextOneReuses) {
  struct Case {
    std::string host, sni, name, san, subject;
  };
  // A name longer than a common name may be is carried by the alternative name alone.
  const std::string longName = std::string(60, 'l') + ".long-name.test";
  const Case cases[] = {
      {"127.0.0.1", "", "127.0.0.1", "IP Address:127.0.0.1"},
      {"::1", "", "::1", "IP Address:0:0:0:0:0:0:0:1"},
      {"127.0.0.1", "local.test", "local.test", "DNS:local.test"},
      {"127.0.0.1", longName, longName, "DNS:" + longName, "subject=O = quarrytide-client\n"},
  };
  auto m = make(90 * kDay);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = serve(m, c.host);
    auto first = handshake(c.host, port, c.sni);
    ASSERT_TRUE(first.ok) << first.text;
    const std::string subject = c.subject.empty() ? "subject=O = quarrytide-client, CN = " + c.name + "\n" : c.subject;
    EXPECT_TRUE(contains(first.text, subject)) << first.text;
    EXPECT_TRUE(contains(first.text, "X509v3 Subject Alternative Name: \n    " + c.san + "\n")) << first.text;

    const std::string certFile = file(c.name + ".pem"), keyFile = file(c.name + "-key.pem");
    EXPECT_EQ(storedSerial(certFile), first.serial);
    EXPECT_EQ(stamp(certFile).mode, 0600u);
    EXPECT_EQ(stamp(keyFile).mode, 0600u);
    EXPECT_EQ(testing::readFile(keyFile).rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
    auto ec = runShellCommand("openssl ec -check -noout -in " + shellQuote(keyFile) + " 2>&1");
    EXPECT_EQ(ec.status, 0) << ec.output;

    // The notice names the end of validity, which is Validity after now.
    auto lines = takeLogs();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "created cert for \"" + c.name + "\" (expires ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    auto expires = p::parseRFC3339(lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - 1));
    ASSERT_TRUE(expires) << lines[0];
    EXPECT_EQ(expires->chrono(), clock + 90 * 24h);

    const Stamp certBefore = stamp(certFile), keyBefore = stamp(keyFile);
    auto second = handshake(c.host, port, c.sni);
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(second.serial, first.serial);
    EXPECT_EQ(stamp(certFile), certBefore);
    EXPECT_EQ(stamp(keyFile), keyBefore);
    EXPECT_TRUE(takeLogs().empty());
  }

  // Self-signed, with the usages of a server certificate and no basic constraints.
  auto text = runShellCommand("openssl x509 -noout -text -in " + shellQuote(file("local.test.pem"))).output;
  for (const char* want : {"Issuer: O = quarrytide-client, CN = local.test\n",
                           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                           "ecdsa-with-SHA256", "NIST CURVE: P-256"}) {
    EXPECT_TRUE(contains(text, want)) << want << "\n" << text;
  }
  EXPECT_FALSE(contains(text, "Basic Constraints")) << text;
  EXPECT_EQ(stamp(cacheDir).mode, 0700u);
  EXPECT_EQ(stamp(dir.file("conf")).mode, 0700u);
}

TEST_F(ManagerTest, AStoredCertificateIsReplacedOnceNoMoreThanRenewBeforeIsLeft) {
  auto m = make(90 * kDay, 30 * kDay);
  int port = serve(m);
  auto first = handshake("127.0.0.1", port, "r.test");
  ASSERT_TRUE(first.ok);
  const SystemTime end = clock + 90 * 24h;

  setClock(end - 30 * 24h - 1s);  // a second more than RenewBefore left
  auto kept = handshake("127.0.0.1", port, "r.test");
  EXPECT_EQ(kept.serial, first.serial);

  setClock(end - 30 * 24h);  // exactly RenewBefore left
  auto renewed = handshake("127.0.0.1", port, "r.test");
  ASSERT_TRUE(renewed.ok);
  EXPECT_NE(renewed.serial, first.serial);
  EXPECT_EQ(storedSerial(file("r.test.pem")), renewed.serial);
  auto stored = p::ParsedCertificate::fromPem(testing::readFile(file("r.test.pem")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->notBefore(), clock);
  EXPECT_EQ(stored->notAfter(), clock + 90 * 24h);
  EXPECT_EQ(takeLogs().size(), 2u);
}

TEST_F(ManagerTest, ABrokenPairIsReplacedWhole) {
  auto m = make();
  int port = serve(m);
  struct Case {
    std::string what;
    std::function<void(const std::string& cert, const std::string& key)> spoil;
  };
  const std::vector<Case> cases = {
      {"corrupt key", [](auto&, auto& key) { testing::writeFile(key, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n"); }},
      {"key of another name",
       [this](auto&, auto& key) { fs::copy_file(file("other.test-key.pem"), key, fs::copy_options::overwrite_existing); }},
      {"certificate missing", [](auto& cert, auto&) { fs::remove(cert); }},
      {"certificate corrupt", [](auto& cert, auto&) { testing::writeFile(cert, "not a certificate"); }},
  };
  ASSERT_TRUE(handshake("127.0.0.1", port, "other.test").ok);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cert = file("b.test.pem"), key = file("b.test-key.pem");
    auto before = handshake("127.0.0.1", port, "b.test");
    ASSERT_TRUE(before.ok);
    c.spoil(cert, key);
    takeLogs();
    auto after = handshake("127.0.0.1", port, "b.test");
    ASSERT_TRUE(after.ok) << after.text;
    EXPECT_NE(after.serial, before.serial);
    EXPECT_EQ(takeLogs().size(), 1u);
    EXPECT_TRUE(p::Certificate::loadFiles(cert, key)) << "the new pair matches";
    EXPECT_EQ(storedSerial(cert), after.serial);
  }
}

TEST_F(ManagerTest, NamesThatAreNotSafeFileNamesAreRefusedWithoutTouchingFiles) {
  auto m = make();
  // Files a path through the folder could reach; a refused name leaves them be.
  fs::create_directories(file("a"));
  testing::writeFile(file("a/b.pem"), "stale");
  testing::writeFile(file("a/b-key.pem"), "stale");
  testing::writeFile(dir.file("conf/x.pem"), "stale");
  const std::string names[] = {"a/b", "../x", "a b", "a\\b", "\xc3\xa9.test"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto r = loop.run(m->GetCertificate({.serverName = name}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid server name " + p::quote(name));
  }
  EXPECT_EQ(testing::readFile(file("a/b.pem")), "stale");
  EXPECT_EQ(testing::readFile(file("a/b-key.pem")), "stale");
  EXPECT_EQ(testing::readFile(dir.file("conf/x.pem")), "stale");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(cacheDir)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"a"});
  EXPECT_TRUE(takeLogs().empty());

  struct Case {
    std::string localAddress;
    std::string error;
  };
  const Case noName[] = {{"", "no SNI or IP"}, {"pipe", "no SNI or IP"}, {"host.test:443", "no SNI or IP"}};
  for (const auto& c : noName) {
    auto r = loop.run(m->GetCertificate({.localAddress = c.localAddress}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The local address is written in its standard form.
  auto mapped = loop.run(m->GetCertificate({.localAddress = "[::ffff:127.0.0.1]:443"}));
  ASSERT_TRUE(mapped) << mapped.error().message();
  EXPECT_TRUE(fs::exists(file("127.0.0.1.pem")));
}

// Only MaxNames server names are kept: a new one beyond them gets the local
// address's certificate, until the least recently used one has been idle for
// ReplaceAfter and goes with its files.
TEST_F(ManagerTest, AFewServerNamesAreKeptAndOthersGetTheLocalAddresssCertificate) {
  auto m = make();
  m->MaxNames = 2;
  m->ReplaceAfter = 1h;
  const SystemTime start = clock;
  auto serial = [&](const std::string& name) {
    auto r = loop.run(m->GetCertificate({.serverName = name, .localAddress = "127.0.0.1:443"}));
    return r ? p::ParsedCertificate::of((*r)->leaf()).serialHex() : r.error().message();
  };
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(cacheDir)) out.insert(e.path().filename().string());
    return out;
  };
  const std::string local = serial(""), a = serial("a.test"), b = serial("b.test");
  EXPECT_EQ(local, storedSerial(file("127.0.0.1.pem")));
  EXPECT_EQ(a, storedSerial(file("a.test.pem")));
  EXPECT_EQ(b, storedSerial(file("b.test.pem")));
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("made-up-{}.test", i);
    ASSERT_EQ(serial(name), local) << name;
  }
  const std::set<std::string> kept = {"a.test.pem", "a.test-key.pem", "b.test.pem", "b.test-key.pem",
                                      "127.0.0.1.pem", "127.0.0.1-key.pem"};
  EXPECT_EQ(files(), kept);
  EXPECT_EQ(serial("b.test"), b);  // a kept name is still its own

  // b.test used last at the start, a.test half an hour later: past the hour
  // the new name replaces b.test alone.
  setClock(start + 30min);
  EXPECT_EQ(serial("a.test"), a);
  setClock(start + 61min);
  const std::string c = serial("c.test");
  EXPECT_EQ(c, storedSerial(file("c.test.pem")));
  EXPECT_FALSE(fs::exists(file("b.test.pem")));
  EXPECT_FALSE(fs::exists(file("b.test-key.pem")));
  EXPECT_EQ(serial("d.test"), local);
  EXPECT_EQ(serial("a.test"), a);
}

// Names stored by earlier runs are taken up by the first call: the most
// recently used server names and addresses are kept, with their uses, and
// every other certificate file goes. An address other than the local one
// gets the local address's certificate and no file.
TEST_F(ManagerTest, TheFirstCallKeepsTheRecentNamesOfEarlierRunsAndRemovesTheRest) {
  auto earlier = make();
  auto serialOf = [&](const std::shared_ptr<Manager>& m, const std::string& name, const std::string& local) {
    auto r = loop.run(m->GetCertificate({.serverName = name, .localAddress = local}));
    return r ? p::ParsedCertificate::of((*r)->leaf()).serialHex() : r.error().message();
  };
  // Last used i hours (old-0: ten minutes) before now, addresses likewise.
  const std::vector<std::pair<std::string, std::chrono::minutes>> stored = {
      {"old-0.test", 10min}, {"old-1.test", 1h}, {"old-2.test", 2h}, {"old-3.test", 3h}, {"old-4.test", 4h},
      {"127.0.0.1", 0min},   {"::1", 1h},        {"10.9.9.9", 2h}};
  for (const auto& [name, ago] : stored) {
    const bool address = p::isIpAddress(name);
    serialOf(earlier, address ? "" : name, p::joinHostPort(address ? name : "127.0.0.1", "443"));
    fs::last_write_time(file(name + ".pem"), std::chrono::file_clock::from_sys(clock - ago));
  }
  testing::writeFile(file("lonely.test.pem"), "a certificate without its key");
  testing::writeFile(file("stray-key.pem"), "a key without its certificate");
  testing::writeFile(file("notes.txt"), "not the manager's");
  const std::string old1 = storedSerial(file("old-1.test.pem"));
  const std::string local = storedSerial(file("127.0.0.1.pem"));
  takeLogs();

  auto m = make();
  m->MaxNames = 3;
  m->MaxAddressNames = 2;
  m->ReplaceAfter = 1h;
  EXPECT_EQ(serialOf(m, "old-1.test", "127.0.0.1:443"), old1);  // stored, not made again
  auto files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(cacheDir)) out.insert(e.path().filename().string());
    return out;
  };
  EXPECT_EQ(files(), (std::set<std::string>{"old-0.test.pem", "old-0.test-key.pem", "old-1.test.pem",
                                            "old-1.test-key.pem", "old-2.test.pem", "old-2.test-key.pem",
                                            "127.0.0.1.pem", "127.0.0.1-key.pem", "::1.pem", "::1-key.pem",
                                            "notes.txt"}));
  // The use renewed the file's time, for the next run.
  EXPECT_EQ(fs::last_write_time(file("old-1.test.pem")), std::chrono::file_clock::from_sys(clock));
  EXPECT_TRUE(takeLogs().empty());

  // The kept names carry their earlier uses: old-2.test, idle for two hours,
  // makes room for a new name; old-0.test, used ten minutes ago, does not.
  const std::string fresh = serialOf(m, "new.test", "127.0.0.1:443");
  EXPECT_EQ(fresh, storedSerial(file("new.test.pem")));
  EXPECT_FALSE(fs::exists(file("old-2.test.pem")));
  EXPECT_EQ(serialOf(m, "newer.test", "127.0.0.1:443"), local);
  // Another address than the local one is the local one.
  EXPECT_EQ(serialOf(m, "10.1.2.3", "127.0.0.1:443"), local);
  EXPECT_FALSE(fs::exists(file("10.1.2.3.pem")));
  EXPECT_FALSE(fs::exists(file("newer.test.pem")));
}

TEST_F(ManagerTest, ConcurrentHandshakesMakeOneCertificate) {
  auto m = make();
  auto results = loop.run([&]() -> p::Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    const p::ClientHello hello{.serverName = "same.test"};
    auto a = testing::startTask(ex, m->GetCertificate(hello));
    auto b = testing::startTask(ex, m->GetCertificate(hello));
    std::vector<std::string> serials;
    for (auto* t : {&a, &b}) {
      auto r = co_await (*t)->wait();
      serials.push_back(r ? p::ParsedCertificate::of((*r)->leaf()).serialHex() : r.error().message());
    }
    co_return serials;
  }());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], storedSerial(file("same.test.pem")));
  EXPECT_EQ(takeLogs().size(), 1u);
}

TEST(NewManagerTest, FillsDefaultsAndMakesTheFolder) {
  testing::TempDir dir;
  struct Case {
    p::Duration validity, renewBefore, wantValidity, wantRenewBefore;
  };
  const Case cases[] = {
      {{}, {}, 90 * kDay, 30 * kDay},
      {30 * kDay, {}, 30 * kDay, 10 * kDay},
      {p::Duration::nanoseconds(10), {}, p::Duration::nanoseconds(10), p::Duration::nanoseconds(3)},
      {90 * kDay, 5 * kDay, 90 * kDay, 5 * kDay},
  };
  for (const auto& c : cases) {
    auto m = NewManager(dir.file("x/y"), "org", c.validity, c.renewBefore);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->CacheDir, dir.file("x/y"));
    EXPECT_EQ((*m)->Organization, "org");
    EXPECT_EQ((*m)->Validity, c.wantValidity);
    EXPECT_EQ((*m)->RenewBefore, c.wantRenewBefore);
  }
  EXPECT_TRUE(fs::is_directory(dir.file("x/y")));

  auto empty = NewManager("", "org", {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cacheDir empty");

  testing::writeFile(dir.file("file"), "");
  auto blocked = NewManager(dir.file("file/ssc"), "org", {}, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir.file("file") + ": not a directory");
}

}  // namespace
}  // namespace qrytide::tls
