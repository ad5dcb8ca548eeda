// The HTTP rule commands on the built program: `tunnel http add` with its
// checks in order, its prompts on a terminal and its certificate copy, and
// `rm` and `ls`; the configuration file read back after each run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/files.h"
#include "commands/table.h"
#include "platform/http/url.h"
#include "qrytide/config.h"
#include "support/cli_home.h"
#include "vemo/password/password.h"

namespace qrytide::commands {
namespace {

using testing::CliResult;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;
using wirlet::HttpServiceRule;
namespace fs = std::filesystem;

// Two rules for one domain that differ in case, and another one.
constexpr const char* kRules =
    R"({"version":"v1.2.0","https":[)"
    R"({"domain":"Site.example","secure":true,"destination":"old1","port":1},)"
    R"({"domain":"site.example","secure":true,"destination":"old2","port":2},)"
    R"({"domain":"other.example","secure":true,"destination":"o","port":3}]})";
const HttpServiceRule kOther{.Domain = "other.example", .Secure = true, .Destination = "o", .Port = 3};
const std::vector<HttpServiceRule> kStored = {
    {.Domain = "Site.example", .Secure = true, .Destination = "old1", .Port = 1},
    {.Domain = "site.example", .Secure = true, .Destination = "old2", .Port = 2},
    kOther};

class HttpRules : public testing::CliHome {
 protected:
  // The HTTP rules of the file as the program reads them back.
  std::vector<HttpServiceRule> rules() {
    Configuration c;
    EXPECT_TRUE(DecodeFile(config(), c).has_value());
    std::vector<HttpServiceRule> out;
    for (const auto& r : c.Https) out.push_back(*r);
    return out;
  }
  std::vector<std::string> add(std::vector<std::string> flags) {
    flags.insert(flags.begin(), {"tunnel", "http", "add"});
    return flags;
  }
};

// Checks a stored password hash against the secret and empties it, so that
// the rest of the rule can be compared as a value.
void expectHash(std::string& stored, const std::string& secret) {
  auto parsed = vemo::password::Parse(stored);
  ASSERT_TRUE(parsed.has_value()) << stored;
  EXPECT_EQ(parsed->iterations, vemo::password::kRuleIterations);
  EXPECT_TRUE(vemo::password::Verify(secret, parsed->salt, parsed->key, parsed->iterations)) << stored;
  stored.clear();
}

// A rule as `add` makes it from a destination: secure, redirect on.
HttpServiceRule site(std::string domain, std::string destination, int port) {
  return {.Domain = std::move(domain), .Secure = true, .Destination = std::move(destination), .Port = port,
          .Redirect = true};
}

TEST_F(HttpRules, AddChecksItsFlagsInOrderAndReplacesTheDomainsRules) {
  const std::string added = "\nHTTP/S traffic rule added\n";
  const std::string badURL = "http://[::1";
  auto parseError = platform::http::parseUrl(badURL);
  ASSERT_FALSE(parseError.has_value());
  struct Case {
    std::string name;
    std::vector<std::string> flags;  // after "tunnel http add"
    std::string out;
    int status;
    // The rule added at the end (none: the file is not touched).
    std::optional<HttpServiceRule> rule;
    std::string basicAuth = {};  // the secret the stored hashes verify
    bool usage = false;          // the output is the command's usage
  };
  auto with = [](HttpServiceRule r, const std::function<void(HttpServiceRule&)>& change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"a domain alone prints the usage", {"--domain", "x.example"}, "", 0, std::nullopt, {}, true},
      {"a domain and a port alone print the usage", {"--domain", "x.example", "--http", "8080"}, "", 0,
       std::nullopt, {}, true},
      {"the domain is lower-cased, every case-variant is replaced, the warning is for the exact one",
       {"--domain", "SITE.example", "--destination", "127.0.0.1", "--http", "8080"},
       "Warning: existing rule entry for 'site.example' will be overwritten\n" + added, 0,
       site("site.example", "127.0.0.1", 8080)},
      {"a destination and an upstream URL with port 0", {"--domain", "x.example", "--destination", "127.0.0.1",
                                                         "--upstream-url", "http://127.0.0.1:9000"},
       "Error: invalid value (0) for http port\n", 1, std::nullopt},
      {"a destination with a port and an upstream URL",
       {"--domain", "x.example", "--destination", "127.0.0.1", "--http", "8080", "--upstream-url",
        "http://127.0.0.1:9000"},
       "Error: use either --destination with --port or --upstream-url\n", 1, std::nullopt},
      {"both basic-auth flags", {"--domain", "x.example", "--webroot", "/srv", "--basic-auth", "--basic-auth-inline",
                                 "u:p"},
       "Error: HTTP basic-auth flags cannot be used together\n", 1, std::nullopt},
      {"an inline pair with a second colon",
       {"--domain", "x.example", "--webroot", "/srv", "--basic-auth-inline", "user:pa:ss"},
       "Error: input does not appear colon separated, input should use format: username:password\n", 1,
       std::nullopt},
      {"an inline pair is stored as the hash of the whole text",
       {"--domain", "x.example", "--webroot", "/srv", "--basic-auth-inline", "user:pass"}, added, 0,
       HttpServiceRule{.Domain = "x.example", .Secure = true, .WebRoot = "/srv", .Redirect = true},
       "user:pass"},
      {"a TLS port without a certificate turns the redirect off",
       {"--domain", "x.example", "--destination", "127.0.0.1", "--http", "80", "--tls", "8443"}, added, 0,
       with(site("x.example", "127.0.0.1", 80), [](auto& r) {
         r.TLS = 8443;
         r.Redirect = false;
       })},
      {"two-factor without a password", {"--domain", "x.example", "--webroot", "/srv", "--enable2FA"}, added, 0,
       HttpServiceRule{.Domain = "x.example", .Secure = true, .WebRoot = "/srv", .Redirect = true,
                       .Requires2FA = true}},
      {"an OpenID client id alone is ignored", {"--domain", "x.example", "--webroot", "/srv", "--oidc-client-id", "c"},
       added, 0, HttpServiceRule{.Domain = "x.example", .Secure = true, .WebRoot = "/srv", .Redirect = true}},
      {"OpenID without a redirect URL",
       {"--domain", "x.example", "--webroot", "/srv", "--oidc-client-id", "c", "--oidc-client-secret", "s"},
       "Error: enter a redirect URL for OpenID connect.\n", 1, std::nullopt},
      {"OpenID without a provider URL",
       {"--domain", "x.example", "--webroot", "/srv", "--oidc-client-id", "c", "--oidc-client-secret", "s",
        "--oidc-redirect-url", "https://x.example/cb"},
       "Error: enter a provider URL for OpenID connect.\n", 1, std::nullopt},
      {"OpenID settings are stored with the optional paths",
       {"--domain", "x.example", "--webroot", "/srv", "--oidc-client-id", "c", "--oidc-client-secret", "s",
        "--oidc-redirect-url", "https://x.example/cb", "--oidc-provider-url", "https://idp.example",
        "--oidc-callback-url", "/auth/cb"},
       added, 0,
       HttpServiceRule{.Domain = "x.example", .Secure = true, .WebRoot = "/srv", .Redirect = true,
                       .OIDC = wirlet::OpenIDConnect{.ClientID = "c", .ClientSecret = "s",
                                                     .RedirectURL = "https://x.example/cb",
                                                     .CallbackURL = "/auth/cb",
                                                     .ProviderURL = "https://idp.example"}}},
      {"a redirect URL is cut to its scheme and host and supersedes the rest",
       {"--domain", "x.example", "--destination", "127.0.0.1", "--webroot", "/srv", "--http", "80",
        "--redirect-url", "https://10.1.2.3:8443/some/path?q=1#top"},
       "Warning: ignoring destination and webroot args, URL redirect supersede all options\n\n/srv\n127.0.0.1\n" +
           added,
       0, HttpServiceRule{.Domain = "x.example", .Secure = true, .Redirect = true, .RedirectURL = "https://10.1.2.3:8443"}},
      {"a redirect URL alone prints no warning", {"--domain", "x.example", "--redirect-url", "http://new.example/a"},
       added, 0, HttpServiceRule{.Domain = "x.example", .Secure = true, .Redirect = true,
                                 .RedirectURL = "http://new.example"}},
      {"a redirect URL that does not parse", {"--domain", "x.example", "--redirect-url", badURL},
       "Error: url should take form http(s)://<new-host>, received error: " + parseError.error().message() + "\n", 1,
       std::nullopt},
      {"a redirect URL without a scheme", {"--domain", "x.example", "--redirect-url", "new.example/a"},
       "Error: url should take form http(s)://<new-host>, received error: parse \"new.example/a\": missing scheme "
       "or host\n",
       1, std::nullopt},
      {"an error document with an upstream",
       {"--domain", "x.example", "--webroot", "/srv", "--upstream-url", "http://127.0.0.1:9000", "--default-doc",
        "/404.html"},
       "Error: cannot use error document with rules that include upstream servers\n\n", 1, std::nullopt},
      {"an error document that is not a path",
       {"--domain", "x.example", "--webroot", "/srv", "--default-doc", "404.html"},
       "Error: error document should begin with / and represent a path into the webroot\n\n", 1, std::nullopt},
      {"an error document without a web root is stored unchecked",
       {"--domain", "x.example", "--destination", "127.0.0.1", "--http", "80", "--default-doc", "404.html"}, added,
       0, with(site("x.example", "127.0.0.1", 80), [](auto& r) { r.DefaultDoc = "404.html"; })},
      {"a domain of the service's own is noted",
       {"--domain", "Mine.quarrytide.net", "--destination", "127.0.0.1", "--http", "80"},
       "Info: TLS session will be managed by network server.\n" + added, 0,
       site("mine.quarrytide.net", "127.0.0.1", 80)},
      {"every plain field is stored",
       {"--domain", "x.example", "--upstream-url", "https://127.0.0.1:8443", "--letsencrypt", "--redirect=false",
        "--host-header", "in.example", "--insecure-upstream", "--ca", "only-ca.pem"},
       added, 0,
       HttpServiceRule{.Domain = "x.example", .Secure = true, .UseLetsEnc = true, .CA = "only-ca.pem",
                       .RewriteHost = "in.example", .UpstreamURL = "https://127.0.0.1:8443",
                       .InsecureUpstream = true}},
  };
  const std::string usage = this->usage({"tunnel", "http", "add"});
  ASSERT_NE(usage.find("enable 2FA (requires password\n"), std::string::npos) << usage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), kRules);
    CliResult r = run(add(c.flags));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.usage ? usage : c.out);
    if (!c.rule) {
      EXPECT_EQ(readFile(config()), kRules);
      continue;
    }
    // The rules of other domains stay in their order (both spellings of
    // site.example go when it is added); the new one is last.
    std::vector<HttpServiceRule> want;
    for (const auto& kept : kStored) {
      const bool sameDomain = kept.Domain == "Site.example" || kept.Domain == "site.example";
      if (!sameDomain || c.rule->Domain != "site.example") want.push_back(kept);
    }
    want.push_back(*c.rule);
    auto stored = rules();
    ASSERT_EQ(stored.size(), want.size());
    if (!c.basicAuth.empty()) expectHash(stored.back().BasicHTTPAuth, c.basicAuth);
    EXPECT_EQ(stored, want);
  }
}

TEST_F(HttpRules, AddTestsTheDestinationPolicyUnlessTheRuleRedirects) {
  writeFile(policy(), R"({"ports":{"blocked":[8443]},"destinations":{"blocked":["db.internal"]}})");
  const std::string portRefused = "\nWarning: destination port violates policy, exiting...\n";
  const std::string hostRefused = "\nWarning: traffic destination violates policy, exiting...\n";
  struct Case {
    std::vector<std::string> flags;
    std::string out;
    int status;
  } cases[] = {
      {{"--upstream-url", "https://127.0.0.1:8443/app"}, portRefused, 1},
      {{"--destination", "db.internal", "--http", "80"}, hostRefused, 1},
      {{"--destination", "127.0.0.1", "--http", "8443"}, portRefused, 1},
      {{"--destination", "127.0.0.1", "--http", "80", "--tls", "8443"}, portRefused, 1},
      {{"--destination", "db.internal", "--http", "8443", "--redirect-url", "https://new.example"},
       "Warning: ignoring destination and webroot args, URL redirect supersede all options\n\n\ndb.internal\n"
       "\nHTTP/S traffic rule added\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags.front() + " " + c.flags[1]);
    writeFile(config(), kRules);
    std::vector<std::string> flags = {"--domain", "x.example"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    CliResult r = run(add(flags));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.status != 0) {
      EXPECT_EQ(readFile(config()), kRules);
    }
  }
}

TEST_F(HttpRules, PromptedCredentialsAreHashedAndThePasswordIsNotShown) {
  writeFile(config(), R"({"version":"v1.2.0"})");
  auto p = start(add({"--domain", "p.example", "--webroot", "/srv", "--basic-auth", "--password"}));
  ASSERT_TRUE(p->waitForOutput("\nUsername: ")) << p->out();
  p->write("  alice \n");
  ASSERT_TRUE(p->waitForOutput("Password: ")) << p->out();
  p->write("s3cret pass\n");
  ASSERT_TRUE(p->waitForOutput("Input password for session-based authorized traffic\nPassword: ")) << p->out();
  p->write(" hunter2\n");
  CliResult r = p->wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "HTTP Basic-Auth requires a username:password to be input\n\nUsername:   alice \nPassword: \n\n"
            "Input password for session-based authorized traffic\nPassword: \n\n\nHTTP/S traffic rule added\n");
  auto stored = rules();
  ASSERT_EQ(stored.size(), 1u);
  expectHash(stored[0].BasicHTTPAuth, "alice:s3cret pass");
  expectHash(stored[0].Password, "hunter2");
  EXPECT_EQ(stored[0], (HttpServiceRule{.Domain = "p.example", .Secure = true, .WebRoot = "/srv", .Redirect = true}));
}

TEST_F(HttpRules, PromptFailuresStopBeforeAnythingIsWritten) {
  const std::string before = R"({"version":"v1.2.0"})";
  const std::vector<std::string> flags = {"--domain", "p.example", "--webroot", "/srv", "--basic-auth"};
  struct Case {
    std::string name;
    std::vector<std::string> typed;  // one line a prompt
    std::string end;                 // how the output ends
  } cases[] = {
      {"an empty user name", {" \n"}, "Error: enter a valid username!\n"},
      {"an empty password", {"alice\n", "\t\n"}, "Error: enter a valid password!\n"},
      {"end of input at the password", {"alice\n", "\x04"}, "Error: internal error - EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(config(), before);
    auto p = start(add(flags));
    const char* prompts[] = {"Username: ", "Password: "};
    for (std::size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(p->waitForOutput(prompts[i])) << p->out();
      p->write(c.typed[i]);
    }
    CliResult r = p->wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(c.end)) << r.out;
    EXPECT_EQ(readFile(config()), before);
  }

  // A password cannot be read without a terminal.
  writeFile(config(), before);
  CliResult r = testing::runCli({.args = {"tunnel", "http", "add", "--config", config(), "--domain", "p.example",
                                          "--webroot", "/srv", "--password"},
                                 .env = {{"HOME", home.str()}},
                                 .cwd = home.str(),
                                 .input = "hunter2\n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Input password for session-based authorized traffic\nPassword: Error: internal error - inappropriate "
            "ioctl for device\n");
  EXPECT_EQ(readFile(config()), before);
}

TEST_F(HttpRules, ACustomCertificateIsCopiedIntoTheDomainsFolder) {
  const std::string ca = home.file("in/chain.pem"), key = home.file("in/key.pem");
  fs::create_directories(home.file("in"));
  const std::string caBytes = std::string("-----BEGIN CERTIFICATE-----\n\0\xff\r\n", 32);
  const std::string keyBytes = "-----BEGIN EC PRIVATE KEY-----\nabc\n";
  writeFile(ca, caBytes);
  writeFile(key, keyBytes);
  const std::string dir = home.file("certs/cert.example");
  const mode_t mask = ::umask(0);
  ::umask(mask);

  writeFile(config(), R"({"version":"v1.2.0"})");
  CliResult r = run(add({"--domain", "Cert.Example", "--destination", "127.0.0.1", "--http", "80", "--tls", "8443",
                         "--ca", ca, "--key", key}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nHTTP/S traffic rule added\n");
  EXPECT_EQ(readFile(dir + "/ca.pem"), caBytes);
  EXPECT_EQ(readFile(dir + "/key.pem"), keyBytes);
  EXPECT_EQ(fileMode(dir), 0700);
  EXPECT_EQ(fileMode(dir + "/key.pem"), 0600);
  EXPECT_EQ(fileMode(dir + "/ca.pem"), static_cast<int>(0666 & ~mask));
  auto stored = rules();
  ASSERT_EQ(stored.size(), 1u);
  // With a certificate pair the TLS port leaves the redirect as typed.
  EXPECT_EQ(stored[0], (HttpServiceRule{.Domain = "cert.example", .Secure = true, .Destination = "127.0.0.1",
                                        .Port = 80, .TLS = 8443, .CA = "certs/cert.example/ca.pem",
                                        .PrivateKey = "certs/cert.example/key.pem", .Redirect = true}));

  // The stored copies given again as the source stay whole, and a key file
  // left readable by others is made private.
  ::chmod((dir + "/key.pem").c_str(), 0644);
  r = run(add({"--domain", "cert.example", "--webroot", "/srv", "--ca", dir + "/ca.pem", "--key", dir + "/key.pem"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readFile(dir + "/ca.pem"), caBytes);
  EXPECT_EQ(readFile(dir + "/key.pem"), keyBytes);
  EXPECT_EQ(fileMode(dir + "/key.pem"), 0600);

  // A missing source stops the command; the certificate copied before a
  // failed key copy stays.
  writeFile(config(), R"({"version":"v1.2.0"})");
  struct Case {
    std::string name;
    std::string domain, ca, key;
    std::string out;
  } cases[] = {
      {"no CA file", "a.example", home.file("none.pem"), key,
       "Error: failed to make copy of CA - open " + home.file("none.pem") + ": no such file or directory\n"},
      {"no key file", "b.example", ca, home.file("none.pem"),
       "Error: failed to make copy of key - open " + home.file("none.pem") + ": no such file or directory\n"},
      {"a domain that climbs out of the folder", "../x", ca, key,
       "Error: domain '../x' is not a valid host name for a custom certificate (letters, digits, '-' and '.')\n"},
      {"a domain with an empty label", "a..example", ca, key,
       "Error: domain 'a..example' is not a valid host name for a custom certificate (letters, digits, '-' and "
       "'.')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = run(add({"--domain", c.domain, "--webroot", "/srv", "--ca", c.ca, "--key", c.key}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(readFile(config()), R"({"version":"v1.2.0"})");
  }
  EXPECT_EQ(readFile(home.file("certs/b.example/ca.pem")), caBytes);
  EXPECT_FALSE(fs::exists(home.file("certs/b.example/key.pem")));
  EXPECT_FALSE(fs::exists(home.file("certs/a..example")));
  EXPECT_FALSE(fs::exists(home.file("x")));
  EXPECT_EQ(std::distance(fs::directory_iterator(home.file("certs")), fs::directory_iterator()), 3);
}

TEST_F(HttpRules, RmRemovesTheLowerCasedDomainAndLsListsTheRules) {
  writeFile(config(), kRules);
  CliResult r = run({"tunnel", "http", "rm", "--domain", "SITE.Example"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Only the rule that equals the lower-cased domain goes.
  auto stored = rules();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Domain, "Site.example");
  EXPECT_EQ(stored[1], kOther);

  // Nothing removed: the file is written all the same.
  r = run({"tunnel", "http", "rm", "--domain", "none.example"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(config()).rfind("{\n\t\"version\": \"v1.2.0\",\n\t\"https\": [\n", 0), 0u);
  EXPECT_EQ(rules().size(), 2u);

  r = run({"tunnel", "http", "rm"});
  EXPECT_EQ(r.out, usage({"tunnel", "http", "rm"}));

  TableRecords table;
  Configuration c;
  ASSERT_TRUE(DecodeFile(config(), c).has_value());
  for (const auto& rule : c.Https) table.emplace<httpRecord>(rule);
  EXPECT_EQ(run({"tunnel", "http", "ls"}).out, table.String());
  writeFile(config(), R"({"version":"v1.2.0"})");
  EXPECT_EQ(run({"tunnel", "http", "ls"}).out, "");
}

}  // namespace
}  // namespace qrytide::commands
