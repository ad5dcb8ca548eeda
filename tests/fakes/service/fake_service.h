// A fake of the hosted service's web API on 127.0.0.1, for the service client,
// the set-up wizards and the dashboard. It serves every call under
// "/api/v1.0/" on a loop thread of its own, so blocking clients can call it
// from the test's thread:
//
//   FakeService svc;                          // plain HTTP, or {.tls = true}
//   quarrytide::SetServiceCAFile(svc.caFile());  // trust its test CA
//   svc.setAccountKey("k1");
//   svc.setServers({...});
//   quarrytide::Init(svc.scheme(), "127.0.0.1", svc.port(), false);
//   quarrytide::Auth("k1");                   // sets the session cookie
//   auto servers = quarrytide::ListServer(false);
//   EXPECT_EQ(svc.requests().back().cookie, svc.sessionCookie());
//
// Built-in behaviour: POST /auth with the account key answers with a session
// cookie ("session=<random>"); the account calls (auth/check, server,
// server/join, tunnel/*, domain/*) need that cookie and answer 401 with a
// false status without it. ping, releases/clients and the first-time set-up
// calls (client/init, client/init/login, client/init/token,
// client/identauth/<value>) need no session. A browser sign-in stays pending
// (403, false status, "message" "pending") for the first pendingPolls polls,
// then succeeds with the sign-in result. A scripted answer replaces the
// built-in one for its request path.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrytide/api.h"
#include "quarrytide/records.h"
#include "quarrytide/software.h"

namespace qrytide::fakes {

class FakeService {
 public:
  struct Options {
    bool tls = false;  // HTTPS with the test CA's certificate for 127.0.0.1 and localhost
  };

  // One request as it reached the fake.
  struct Recorded {
    std::string method;
    std::string target;  // path and query
    std::string body;
    std::string cookie;  // the Cookie header
    std::string contentType;
    std::string accept;
  };

  // What a sign-in (browser, e-mail and password, token) hands out.
  struct SignIn {
    std::string apiKey = "fake-api-key";
    std::string hostname = "tunnel.fake.test";
    quarrytide::UID tunnelID;
    std::string region = "eu";
  };

  explicit FakeService(Options options);
  FakeService() : FakeService(Options{}) {}
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string scheme() const;   // "http" or "https"
  std::string baseURL() const;  // "http://127.0.0.1:<port>"
  // The PEM file of the CA that signed the HTTPS certificate ("" over HTTP).
  std::string caFile() const;

  // Everything below may be called while clients are being served.
  void setAccountKey(std::string key);
  void setLogin(std::string email, std::string password);
  void setToken(std::string token);
  void setSignIn(SignIn signIn);
  // Polls of client/identauth/<value> answered "pending" before success.
  void setPendingPolls(int polls);
  void setServers(std::vector<quarrytide::Server> servers);
  void setJoin(std::string serverHost, std::string serverKey);
  void setReleases(std::vector<quarrytide::Software> releases);
  void setSubdomains(std::vector<quarrytide::Subdomain> subdomains);
  void setDomains(std::vector<quarrytide::Domain> domains);
  void setTunnels(std::vector<quarrytide::Tunnel> tunnels);

  // Answers requests for exactly this path (query left out) with the status
  // and body given, in place of the built-in behaviour.
  void script(std::string path, int status, std::string body);
  // Serves a Linux "Archive" release (tar.gz) whose executable "qrytide"
  // holds `executable`, under "/files/<version>-<arch>.tar.gz", and returns
  // its record with the right size and digest; offer it with setReleases.
  quarrytide::Software serveRelease(const std::string& version, const std::string& executable,
                                    const std::string& arch = "x86-64");
  void clearScripts();

  // The Cookie header value a logged-in client sends ("session=..."), empty
  // before the first successful Auth.
  std::string sessionCookie() const;
  std::vector<Recorded> requests() const;
  void clearRequests();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qrytide::fakes
