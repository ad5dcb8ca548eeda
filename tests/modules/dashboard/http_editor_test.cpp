// The HTTP rule editor as a browser posts to it: multipart forms turned into
// stored rules or into the page's notices, edits that carry over what the
// page cannot show, uploaded certificate pairs, and the relays and flows a
// change makes with the tunnel stopped and started.
#include "modules/dashboard/http_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "modules/dashboard/rule_forms.h"
#include "modules/policy/policy.h"
#include "platform/http/server.h"
#include "platform/json.h"
#include "platform/tcp.h"
#include "support/dashboard_stack.h"
#include "support/page_text.h"
#include "support/site_visit.h"
#include "support/stream_io.h"
#include "support/testcerts.h"
#include "support/text.h"
#include "vemo/password/password.h"

namespace qrytide::dashboard {
namespace {

namespace fs = std::filesystem;
using platform::Status;
using platform::Task;

const std::string kMake = "/api/v1.0/relay/make";
const std::string kDrop = "/api/v1.0/relay/drop";

using testing::contains;
using testing::notice;

using Fields = std::vector<std::pair<std::string, std::string>>;
struct Upload {
  std::string field, content;
};

// The form's fields, then each file as "<field>.pem".
std::vector<testing::FormPart> parts(const Fields& fields, const std::vector<Upload>& files) {
  std::vector<testing::FormPart> out;
  for (const auto& [name, value] : fields) out.push_back({.name = name, .value = value});
  for (const auto& f : files) {
    out.push_back({.name = f.field, .value = f.content, .filename = f.field + ".pem", .type = "application/octet-stream"});
  }
  return out;
}

TEST(DashboardRuleForms, ParamsLeadingIntegersAndFirewallRows) {
  EXPECT_EQ(params("/tunnel/http/update/", "/tunnel/http/update//a.example//").value(),
            std::vector<std::string>{"a.example"});
  EXPECT_EQ(params("/tunnel/tcp/release/", "/tunnel/tcp/release/41001/x").value(),
            (std::vector<std::string>{"41001", "x"}));
  EXPECT_TRUE(params("/tunnel/http/update/", "/tunnel/http/update/").value().empty());
  auto none = params("/tunnel/http/update/", "/tunnel/http/update");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "error leading path prefix not found");

  const std::pair<std::string_view, int> numbers[] = {
      {"8080", 8080}, {"  +42abc", 42}, {"-7", -7}, {"\t 12 34", 12}, {"abc", 0},
      {"", 0},        {"- 5", 0},       {"0x10", 0}, {"99999999999", 0}, {"-2147483648", -2147483648},
  };
  for (const auto& [text, value] : numbers) EXPECT_EQ(leadingInt(text), value) << text;

  struct Case {
    Fields form;
    std::vector<wirlet::FwRule> rules;
    std::string error;
  };
  const Case cases[] = {
      // Row 2 was removed on the page: row 3 is never read.
      {{{"sequence_1", " 7x"}, {"action_1", "allow"}, {"network_1", "10.0.0.0/8"},
        {"sequence_3", "3"}, {"action_3", "drop"}, {"network_3", "fd00::/64"}},
       {{7, "allow", "10.0.0.0/8"}}, ""},
      {{{"sequence_1", "2"}, {"action_1", "drop"}, {"network_1", "fd00::/64"},
        {"sequence_2", "1"}, {"action_2", "allow"}, {"network_2", "192.168.1.0/24"}},
       {{2, "drop", "fd00::/64"}, {1, "allow", "192.168.1.0/24"}}, ""},
      {{{"sequence_1", "1"}, {"action_1", "Allow"}, {"network_1", "10.0.0.0/8"}}, {}, "invalid action value input"},
      {{{"sequence_1", "1"}, {"action_1", "allow"}, {"network_1", "10.0.0.1"}}, {}, "invalid CIDR address: 10.0.0.1"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    platform::http::Request r;
    r.form.emplace();
    for (const auto& [k, v] : c.form) r.form->add(k, v);
    auto list = parseFwRules(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message(), c.error);
    } else {
      ASSERT_TRUE(list) << list.error().message();
      EXPECT_EQ(list->Rules, c.rules);
    }
  }
  EXPECT_TRUE(parseFwRules(platform::http::Request{}).value().empty());
}

TEST(DashboardRuleForms, UpstreamURLKeepsItsPathAsTyped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"HTTP://127.0.0.1:8080/App?q=X", "http://127.0.0.1:8080/App?q=X"},
      {"https://User:PW@Web.LAN/Path#Frag", "https://User:PW@web.lan/Path#Frag"},
      {"HTTPS://Host.Example", "https://host.example"},
      {"no/Scheme", "no/Scheme"},
  };
  for (const auto& [typed, stored] : cases) EXPECT_EQ(lowerSchemeAndHost(typed), stored);
}

class DashboardHttpEditor : public testing::DashboardStack {
 protected:
  void SetUp() override {
    DashboardStack::SetUp();
    policy::DefaultPolicy().Destinations.Block("blocked.lan");
    // The routing layer finds stored key pairs below the process's
    // configuration folder, as the daemon's configuration is.
    savedDir_ = std::exchange(DefaultConfig().DirPath, dir.str());
  }
  void TearDown() override {
    onLoop([&] {
      for (auto& s : servers) s->close();
      return true;
    });
    policy::DefaultPolicy() = {};
    DefaultConfig().DirPath = savedDir_;
    DashboardStack::TearDown();
  }

  testing::DashReply post(const std::string& path, const Fields& fields, const std::vector<Upload>& files = {}) {
    return postMultipart(path, parts(fields, files));
  }

  std::optional<wirlet::HttpServiceRule> stored(const std::string& domain) {
    return onLoop([&]() -> std::optional<wirlet::HttpServiceRule> {
      for (const auto& r : config.Https) {
        if (r && r->Domain == domain) return *r;
      }
      return std::nullopt;
    });
  }
  void store(wirlet::HttpServiceRule rule) {
    onLoop([&] {
      config.SetHttpRule(std::make_shared<const wirlet::HttpServiceRule>(rule));
      return true;
    });
  }
  std::vector<std::string> relayPaths() {
    return onLoop([&] { return edge->relayPaths(); });
  }

  std::vector<std::string> relayBodies() {
    return onLoop([&] {
      std::vector<std::string> out;
      for (const auto& r : edge->requests) {
        if (r.path.starts_with("/api/v1.0/relay/")) out.push_back(r.body);
      }
      return out;
    });
  }

  // A local site answering "upstream <name>".
  int upstream(const std::string& name) {
    return onLoop([&] {
      auto site = testing::startNamedSite(loop.executor(), name);
      if (site.server) servers.push_back(site.server);
      return site.port;
    });
  }
  // One request on a stream of the site's flow through the process's flow
  // table, as the edge server's side of a channel pool opens it.
  testing::RawReply visit(const std::string& host, int port, std::optional<platform::TlsClientConfig> tls = {}) {
    const tunnel::Flow flow{.Protocol = "tcp", .DestHost = host, .SrcPort = port};
    return loop.run(testing::fetchThrough(tun->GetTunResolver(), flow, std::move(tls)));
  }

  std::vector<std::shared_ptr<http::Server>> servers;

 private:
  std::string savedDir_;
};

// Compares a stored rule with the expected one, whose Password and
// BasicHTTPAuth hold the texts the stored hashes must verify.
void expectRule(wirlet::HttpServiceRule got, wirlet::HttpServiceRule want) {
  for (auto field : {&wirlet::HttpServiceRule::Password, &wirlet::HttpServiceRule::BasicHTTPAuth}) {
    if ((want.*field).empty()) continue;
    EXPECT_TRUE(vemo::password::VerifyText(want.*field, got.*field)) << want.*field << " vs " << got.*field;
    EXPECT_EQ(vemo::password::Parse(got.*field).value().iterations, 1000);
    got.*field = want.*field;
  }
  EXPECT_TRUE(got == want) << "stored " << platform::json::encode(got) << "\nwanted " << platform::json::encode(want);
}

TEST_F(DashboardHttpEditor, CreatePostsBecomeRules) {
  auto form = send("/tunnel/http/create").body;
  for (std::string_view chosen : {"value=\"helloworld\" selected", "value=\"server_tls\" selected",
                                  "value=\"none\" selected", "action=\"/tunnel/http/create\"",
                                  "No firewall rules for this TCP application."}) {
    EXPECT_TRUE(contains(form, chosen)) << chosen;
  }
  EXPECT_FALSE(contains(form, " readonly"));

  using R = wirlet::HttpServiceRule;
  struct Case {
    const char* name;
    Fields form;
    R want;
  };
  const Case cases[] = {
      {"hello world", {{"domain", "Hello.Example"}, {"upstream", "helloworld"}, {"tls_option", "server_tls"}},
       R{.Domain = "hello.example", .Secure = true}},
      {"destination", {{"domain", "dest.example"}, {"upstream", "manual"}, {"destination", "Web.LAN"}, {"http", " +8080x"},
                       {"tls", "8443"}},
       R{.Domain = "dest.example", .Secure = true, .Destination = "web.lan", .Port = 8080, .TLS = 8443}},
      {"url as typed after the host",
       {{"domain", "url.example"}, {"upstream", "upstreamURL"}, {"upstreamURL", "HTTP://127.0.0.1:8080/App?q=X"},
        {"insecureUpstream", "ON"}, {"inspect", "on"}, {"redirect", "On"}, {"rewriteHost", "Internal.Host"},
        {"webroot", "/Srv/Www"}},
       R{.Domain = "url.example", .Secure = true, .WebRoot = "/Srv/Www", .Redirect = true,
         .RewriteHost = "Internal.Host", .Inspect = true, .UpstreamURL = "http://127.0.0.1:8080/App?q=X",
         .InsecureUpstream = true}},
      {"lets encrypt option", {{"domain", "le.example"}, {"webroot", "/srv"}, {"tls_option", "lets_encrypt"}},
       R{.Domain = "le.example", .Secure = true, .WebRoot = "/srv", .UseLetsEnc = true}},
      {"lets encrypt box", {{"domain", "le2.example"}, {"webroot", "/srv"}, {"tls_option", "Lets_Encrypt"}, {"letsEncrypt", "oN"}},
       R{.Domain = "le2.example", .Secure = true, .WebRoot = "/srv", .UseLetsEnc = true}},
      {"option not exact", {{"domain", "le3.example"}, {"webroot", "/srv"}, {"tls_option", "Lets_Encrypt"}},
       R{.Domain = "le3.example", .Secure = true, .WebRoot = "/srv"}},
      {"password and two factor",
       {{"domain", "pw.example"}, {"webroot", "/srv"}, {"auth_method", "PassWord"}, {"password", "pw1"},
        {"confirm", "pw1"}, {"twoFactor", "on"}, {"siteTitle", "My <Site>"}, {"siteURL", "https://site.example/"}},
       R{.Domain = "pw.example", .Secure = true, .WebRoot = "/srv", .Password = "pw1", .Requires2FA = true,
         .AuthPageOpts = wirlet::AuthPageOptions{.Title = "My <Site>", .SiteURL = "https://site.example/"}}},
      {"empty password sets nothing", {{"domain", "pw2.example"}, {"webroot", "/srv"}, {"auth_method", "password"}, {"confirm", "x"}},
       R{.Domain = "pw2.example", .Secure = true, .WebRoot = "/srv"}},
      {"openid",
       {{"domain", "id.example"}, {"webroot", "/srv"}, {"auth_method", "openid"}, {"password", "ignored"},
        {"oidc_client_id", "cid"}, {"oidc_client_secret", "sec"}, {"oidc_provider_url", "https://idp.example"},
        {"oidc_redirect_url", "https://id.example/cb"}, {"oidc_login_url", "/in"}, {"siteLogoURL", "https://l.example/l.png"}},
       R{.Domain = "id.example", .Secure = true, .WebRoot = "/srv",
         .AuthPageOpts = wirlet::AuthPageOptions{.LogoURL = "https://l.example/l.png"},
         .OIDC = wirlet::OpenIDConnect{.ClientID = "cid", .ClientSecret = "sec", .RedirectURL = "https://id.example/cb",
                                       .LoginURL = "/in", .ProviderURL = "https://idp.example"}}},
      {"basic authentication and firewall",
       {{"domain", "fw.example"}, {"webroot", "/srv"}, {"digestUser", "user"}, {"digestPassword", "pass"},
        {"sequence_1", "1"}, {"action_1", "allow"}, {"network_1", "10.0.0.0/8"},
        {"sequence_3", "3"}, {"action_3", "drop"}, {"network_3", "0.0.0.0/0"}},
       R{.Domain = "fw.example", .Secure = true, .WebRoot = "/srv", .Firewall = {{{1, "allow", "10.0.0.0/8"}}},
         .BasicHTTPAuth = "user:pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/tunnel/http/create", c.form);
    ASSERT_EQ(reply.status, 302) << reply.body;
    EXPECT_EQ(reply.location(), "/");
    auto rule = stored(c.want.Domain);
    ASSERT_TRUE(rule);
    expectRule(*rule, c.want);
  }
  // Saved as the file the tunnel reads, with no edge server asked.
  EXPECT_TRUE(contains(saved(), "\"upstreamURL\": \"http://127.0.0.1:8080/App?q=X\""));
  EXPECT_TRUE(relayPaths().empty());

  // A create post for a stored domain replaces its rule.
  ASSERT_EQ(post("/tunnel/http/create", {{"domain", "HELLO.example"}, {"webroot", "/other"}}).status, 302);
  expectRule(*stored("hello.example"), R{.Domain = "hello.example", .Secure = true, .WebRoot = "/other"});
  EXPECT_EQ(onLoop([&] { return config.Https.size(); }), std::size(cases));
}

TEST_F(DashboardHttpEditor, InvalidPostsShowTheirMessagesAndStoreNothing) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nS0VZ\n-----END PRIVATE KEY-----\n";
  using Messages = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Fields form;
    std::vector<Upload> files;
    Messages messages;
  };
  const Fields base = {{"domain", "m.example"}, {"webroot", "/srv"}};
  auto with = [&](Fields extra) {
    Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  const Case cases[] = {
      {"no domain", {{"upstream", "helloworld"}}, {},
       {{"domain", "Invalid (zero-length) input for domain, please input a valid domain name."}}},
      {"destination without ports", {{"domain", "m.example"}, {"destination", "web.lan"}}, {},
       {{"destination", "A destination requires at least an HTTP or TLS port value."}}},
      {"url and destination", {{"domain", "m.example"}, {"destination", "web.lan"}, {"http", "80"},
                               {"upstreamURL", "http://127.0.0.1:9000"}}, {},
       {{"destination", "Use destination and ports, or an upstream URL, not both."},
        {"upstreamURL", "Use destination and ports, or an upstream URL, not both."}}},
      {"url that does not parse", {{"domain", "m.example"}, {"upstreamURL", "http://[::1"}}, {},
       {{"upstreamURL", "Upstream URL does not appear valid."}}},
      {"no upstream", {{"domain", "m.example"}, {"upstream", "manual"}}, {},
       {{"destination", "You need to set up an upstream destination: upstream URL, webroot, or destination and ports."}}},
      {"lets encrypt with a key", with({{"tls_option", "lets_encrypt"}}), {{"privateKey", key}},
       {{"letsEncrypt", "You can only use Let's Encrypt or custom certificates, not both."}}},
      {"certificate without key", with({{"tls_option", "custom_cert"}}), {{"certificate", "CERT"}},
       {{"certificate", "You must input a valid certificate and privacy key."}}},
      {"passwords differ", with({{"auth_method", "password"}, {"password", "a"}, {"confirm", "b"}}), {},
       {{"password", "Passwords do not match."}}},
      {"two factor without password", with({{"auth_method", "password"}, {"twoFactor", "on"}}), {},
       {{"password", "Password required to enable two-factor authentication."}}},
      {"openid empty", with({{"auth_method", "openid"}, {"oidc_login_url", "http://[x"}, {"oidc_callback_url", "%zz"}}), {},
       {{"oidc_client_id", "OIDC Client ID is required."},
        {"oidc_client_secret", "OIDC Client Secret is required."},
        {"oidc_provider_url", "OIDC Provider URL is required."},
        {"oidc_redirect_url", "OIDC Redirect URL is required."},
        {"oidc_login_url", "OIDC Login URL does not appear to be a valid URL or path."},
        {"oidc_callback_url", "OIDC Callback URL does not appear to be a valid URL or path."}}},
      {"openid addresses", with({{"auth_method", "openid"}, {"oidc_client_id", "c"}, {"oidc_client_secret", "s"},
                                 {"oidc_provider_url", "http://[x"}, {"oidc_redirect_url", "%zz"}}), {},
       {{"oidc_provider_url", "OIDC Provider URL does not appear to be a valid URL."},
        {"oidc_redirect_url", "OIDC Redirect URL does not appear to be a valid URL."}}},
      {"site link alone", with({{"siteURL", "https://site.example"}}), {},
       {{"siteURL", "A link back to a custom site requires a title or link to a logo."}}},
      {"digest user alone", with({{"digestUser", "u"}}), {},
       {{"digestPassword", "Password for HTTP Basic-Digest auth is invalid (zero-length)."}}},
      {"digest password alone", with({{"digestPassword", "p"}}), {}, {{"digestUser", "Username is invalid (zero-length)."}}},
      {"firewall action", with({{"sequence_1", "1"}, {"action_1", "reject"}, {"network_1", "10.0.0.0/8"}}), {},
       {{"firewall", "invalid action value input"}}},
      {"firewall network", with({{"sequence_1", "1"}, {"action_1", "drop"}, {"network_1", "10.0.0.1"}}), {},
       {{"firewall", "invalid CIDR address: 10.0.0.1"}}},
      {"blocked destination", {{"domain", "m.example"}, {"destination", "Blocked.LAN"}, {"http", "80"}}, {},
       {{"destination", "changes violate policy"}}},
      {"blocked upstream", {{"domain", "m.example"}, {"upstreamURL", "http://blocked.lan:8080/"}}, {},
       {{"upstreamURL", "changes violate policy"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post("/tunnel/http/create", c.form, c.files);
    ASSERT_EQ(reply.status, 200);
    EXPECT_TRUE(contains(reply.body, "action=\"/tunnel/http/create\""));
    for (const auto& [field, message] : c.messages) EXPECT_EQ(notice(reply.body, field), message) << field;
    // Only those notices.
    EXPECT_EQ(testing::noticeCount(reply.body), c.messages.size());
  }
  EXPECT_TRUE(onLoop([&] { return config.Https.empty(); }));
  EXPECT_FALSE(fs::exists(dir.file("config.json")));

  // An invalid post shows the stored rule of its domain.
  store({.Domain = "m.example", .WebRoot = "/stored/root"});
  auto page = post("/tunnel/http/create", {{"domain", "M.example"}, {"destination", "x"}}).body;
  EXPECT_TRUE(contains(page, "value=\"/stored/root\""));
  EXPECT_EQ(stored("m.example")->WebRoot, "/stored/root");

  // Not multipart, and another method.
  auto plain = send("/tunnel/http/create", "POST", "domain=x.example");
  EXPECT_EQ(plain.status, 400);
  EXPECT_TRUE(contains(plain.body, "request Content-Type isn&apos;t multipart/form-data")) << plain.body;
  EXPECT_EQ(send("/tunnel/http/create", "PUT", "x").status, 400);
}

TEST_F(DashboardHttpEditor, EditsCarryOverWhatThePageCannotShow) {
  const std::string password = vemo::password::Hash("old", 1000).value().text;
  const std::string basic = vemo::password::Hash("u:p", 1000).value().text;
  using R = wirlet::HttpServiceRule;
  const R pw{.Domain = "pw.example", .Password = password, .Requires2FA = true, .OTP = "OTPSECRET",
             .BasicHTTPAuth = basic, .RedirectURL = "https://moved.example/", .UpstreamURL = "http://127.0.0.1:9000",
             .DefaultDoc = "/404.html"};
  store(pw);
  store({.Domain = "id.example", .WebRoot = "/srv",
         .OIDC = wirlet::OpenIDConnect{.ClientID = "cid", .ClientSecret = "TopSecretValue",
                                       .RedirectURL = "https://id.example/cb", .ProviderURL = "https://idp.example"}});

  auto page = send("/tunnel/http/update/pw.example").body;
  for (std::string_view text : {"An authentication password is already set. Leave the input fields below empty to maintain it.",
                                "name=\"resetPassword\"", "value=\"password\" selected", "value=\"upstreamURL\" selected",
                                "HTTP Basic-Digest credentials are already set. Leave the fields empty to keep them.",
                                "action=\"/tunnel/http/update\"", "value=\"pw.example\" readonly"}) {
    EXPECT_TRUE(contains(page, text)) << text;
  }
  EXPECT_FALSE(contains(page, "OTPSECRET"));
  auto idPage = send("/tunnel/http/update/id.example").body;
  EXPECT_TRUE(contains(idPage, "value=\"openid\" selected"));
  EXPECT_TRUE(contains(idPage, "value=\"cid\""));
  EXPECT_FALSE(contains(idPage, "TopSecretValue"));

  const Fields base = {{"domain", "pw.example"}, {"upstream", "upstreamURL"}, {"upstreamURL", "http://127.0.0.1:9000"},
                       {"auth_method", "password"}};
  struct Case {
    const char* name;
    Fields extra;
    R want;
  };
  auto kept = [&](R r) {
    r.Domain = "pw.example";
    r.Secure = true;
    r.UpstreamURL = "http://127.0.0.1:9000";
    r.RedirectURL = "https://moved.example/";
    r.DefaultDoc = "/404.html";
    if (r.BasicHTTPAuth.empty()) r.BasicHTTPAuth = "u:p";
    return r;
  };
  const Case cases[] = {
      {"empty fields", {}, kept({.Password = "old"})},
      {"two factor", {{"twoFactor", "on"}}, kept({.Password = "old", .Requires2FA = true, .OTP = "OTPSECRET"})},
      {"reset", {{"resetPassword", "on"}}, kept({})},
      {"reset must be exactly on", {{"resetPassword", "ON"}, {"twoFactor", "on"}},
       kept({.Password = "old", .Requires2FA = true, .OTP = "OTPSECRET"})},
      {"new password", {{"password", "new"}, {"confirm", "new"}, {"twoFactor", "on"}},
       kept({.Password = "new", .Requires2FA = true})},
      {"new basic pair", {{"digestUser", "v"}, {"digestPassword", "q"}}, kept({.Password = "old", .BasicHTTPAuth = "v:q"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(pw);
    Fields form = base;
    form.insert(form.end(), c.extra.begin(), c.extra.end());
    auto reply = post("/tunnel/http/update", form);
    ASSERT_EQ(reply.status, 302) << reply.body;
    expectRule(*stored("pw.example"), c.want);
  }
  // Reset and two-factor with no new password: refused, the stored rule shown.
  store(pw);
  auto refused = post("/tunnel/http/update", [&] {
    Fields f = base;
    f.insert(f.end(), {{"resetPassword", "on"}, {"twoFactor", "on"}});
    return f;
  }());
  EXPECT_EQ(notice(refused.body, "password"), "Password required to enable two-factor authentication.");
  EXPECT_TRUE(stored("pw.example") == pw);

  // An empty secret keeps the stored one, which also satisfies the check.
  auto reply = post("/tunnel/http/update",
                    {{"domain", "id.example"}, {"webroot", "/srv"}, {"auth_method", "openid"}, {"oidc_client_id", "cid2"},
                     {"oidc_provider_url", "https://idp.example"}, {"oidc_redirect_url", "https://id.example/cb"}});
  ASSERT_EQ(reply.status, 302) << reply.body;
  auto id = stored("id.example");
  ASSERT_TRUE(id && id->OIDC);
  EXPECT_EQ(id->OIDC->ClientID, "cid2");
  EXPECT_EQ(id->OIDC->ClientSecret, "TopSecretValue");
  // A create post of the same domain starts from nothing.
  auto create = post("/tunnel/http/create", {{"domain", "id.example"}, {"webroot", "/srv"}, {"auth_method", "openid"},
                                             {"oidc_client_id", "cid"}, {"oidc_provider_url", "https://idp.example"},
                                             {"oidc_redirect_url", "https://id.example/cb"}});
  EXPECT_EQ(notice(create.body, "oidc_client_secret"), "OIDC Client Secret is required.");

  // The routes' other answers.
  EXPECT_EQ(send("/tunnel/http/update/").location(), "/");
  EXPECT_EQ(send("/tunnel/http/update").location(), "/");
  auto unknown = send("/tunnel/http/update/none.example");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(contains(unknown.body, "domain not found in configuration"));
  EXPECT_EQ(send("/tunnel/http/update/pw.example", "DELETE").status, 400);
}

TEST_F(DashboardHttpEditor, UploadedPairsAreStoredAsFilesAndServeTLS) {
  testing::TestCa ca;
  const int port = upstream("secure");
  ASSERT_TRUE(startTunnel());
  const auto sessionRelays = relayPaths().size();  // the session's own
  auto leaf = ca.issue({"secure.example"});
  const std::string chain = leaf->certificatePem() + ca.ca().certificatePem();
  const Fields form = {{"domain", "secure.example"}, {"upstream", "manual"}, {"destination", "127.0.0.1"},
                       {"http", std::to_string(port)}, {"tls_option", "custom_cert"}};
  auto reply = post("/tunnel/http/create", form, {{"certificate", chain}, {"privateKey", leaf->privateKeyPem()}});
  ASSERT_EQ(reply.status, 302) << reply.body;

  const std::string caFile = dir.file("certs/secure.example/ca.pem"), keyFile = dir.file("certs/secure.example/key.pem");
  EXPECT_EQ(testing::readFile(caFile), leaf->certificatePem());
  EXPECT_EQ(testing::readFile(keyFile), leaf->privateKeyPem());
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.file("certs/secure.example").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto rule = stored("secure.example");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->CA, "certs/secure.example/ca.pem");
  EXPECT_EQ(rule->PrivateKey, "certs/secure.example/key.pem");
  EXPECT_TRUE(contains(saved(), "\"privateKey\": \"certs/secure.example/key.pem\""));
  // The relays were dropped and made, and no key text went to the edge.
  auto paths = relayPaths();
  ASSERT_EQ(paths.size(), sessionRelays + 2);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()), (std::vector<std::string>{kDrop, kMake}));
  const std::string keyBody = leaf->privateKeyPem().substr(40, 24);
  auto bodies = relayBodies();
  for (const auto& body : std::vector<std::string>(bodies.end() - 2, bodies.end())) {
    EXPECT_TRUE(contains(body, "certs/secure.example/key.pem")) << body;
    EXPECT_FALSE(contains(body, keyBody)) << body;
  }
  // The site's TLS flow answers with the uploaded certificate.
  auto site = visit("secure.example", 443, platform::TlsClientConfig{.serverName = "secure.example", .caFile = ca.caFile()});
  EXPECT_EQ(site.status, 200) << site.raw;
  EXPECT_EQ(site.body, "upstream secure");

  auto other = ca.issue({"other.example"});
  auto stranger = ca.issue({"secure.example"});
  struct Case {
    std::string cert, key, message;
  };
  const Case refused[] = {
      {other->certificatePem(), other->privateKeyPem(), "x509: certificate is valid for other.example, not secure.example"},
      {chain, stranger->privateKeyPem(), "tls: private key does not match public key"},
      {"no certificate here", leaf->privateKeyPem(), "could not find matching certificate for domain secure.example"},
  };
  const std::string before = saved();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.message);
    auto page = post("/tunnel/http/create", form, {{"certificate", c.cert}, {"privateKey", c.key}});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(notice(page.body, "certificate"), c.message);
  }
  EXPECT_EQ(testing::readFile(caFile), leaf->certificatePem());
  EXPECT_EQ(testing::readFile(keyFile), leaf->privateKeyPem());
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(relayPaths().size(), sessionRelays + 2);
}

TEST_F(DashboardHttpEditor, UploadsForOneDomainAtOnceLeaveOneWholePair) {
  testing::TestCa ca;
  const int port = upstream("secure");
  const auto pairs = std::array{ca.issue({"secure.example"}), ca.issue({"secure.example"})};
  const Fields form = {{"domain", "secure.example"}, {"destination", "127.0.0.1"}, {"http", std::to_string(port)},
                       {"tls_option", "custom_cert"}};
  // Posts at once from clients of their own, the two pairs in turn.
  constexpr int kPosts = 12;
  std::vector<std::thread> posters;
  std::vector<int> statuses(kPosts);
  for (int i = 0; i < kPosts; ++i) {
    posters.emplace_back([&, i] {
      http::Client own{{.insecure = true, .maxRedirects = 0}};
      const auto& pair = pairs[i % 2];
      statuses[i] = postMultipart(own, "/tunnel/http/create",
                                  parts(form, {{"certificate", pair->certificatePem()}, {"privateKey", pair->privateKeyPem()}}))
                        .status;
    });
  }
  for (auto& t : posters) t.join();
  for (int status : statuses) EXPECT_EQ(status, 302);
  const std::string cert = testing::readFile(dir.file("certs/secure.example/ca.pem"));
  const std::string key = testing::readFile(dir.file("certs/secure.example/key.pem"));
  const bool whole = std::ranges::any_of(
      pairs, [&](const auto& p) { return cert == p->certificatePem() && key == p->privateKeyPem(); });
  EXPECT_TRUE(whole) << cert << key;
}

TEST_F(DashboardHttpEditor, RelaysOnlyWhileStartedFlowsWhateverTheState) {
  const int port = upstream("one");
  // Stopped: saved and served locally, the edge server not asked.
  auto reply = post("/tunnel/http/create", {{"domain", "site.example"}, {"upstream", "manual"},
                                            {"destination", "127.0.0.1"}, {"http", std::to_string(port)}});
  ASSERT_EQ(reply.status, 302) << reply.body;
  EXPECT_TRUE(contains(saved(), "\"domain\": \"site.example\""));
  EXPECT_TRUE(relayPaths().empty());

  // Started: a stream the edge opens reaches the rule's upstream.
  ASSERT_TRUE(startTunnel());
  const tunnel::Flow flow{.Protocol = "tcp", .DestHost = "site.example", .SrcPort = 80};
  auto seen = loop.run([](std::shared_ptr<fakes::FakeEdge> edge, std::uint64_t id) -> Task<std::string> {
    auto visitor = edge->openStream(id, "198.51.100.4:1234");
    if (!visitor) co_return visitor.error().message();
    (void)co_await testing::writeText(*visitor, "GET / HTTP/1.1\r\nHost: site.example\r\nConnection: close\r\n\r\n");
    co_return co_await testing::readToEnd(*visitor, std::chrono::seconds(5));
  }(edge, flow.ID()));
  EXPECT_TRUE(contains(seen, "upstream one")) << seen;
  const auto sessionRelays = relayPaths().size();

  // An edit drops and makes the rule's relays, a delete drops them.
  const int port2 = upstream("two");
  reply = post("/tunnel/http/update", {{"domain", "site.example"}, {"upstream", "manual"}, {"destination", "127.0.0.1"},
                                       {"http", std::to_string(port2)}});
  ASSERT_EQ(reply.status, 302) << reply.body;
  auto paths = relayPaths();
  ASSERT_EQ(paths.size(), sessionRelays + 2);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()), (std::vector<std::string>{kDrop, kMake}));
  EXPECT_TRUE(contains(relayBodies().back(), "\"domain\":\"site.example\""));
  EXPECT_EQ(visit("site.example", 80).body, "upstream two");

  // Delete: only POST; an unknown domain changes nothing.
  EXPECT_EQ(send("/tunnel/http/delete").status, 400);
  EXPECT_EQ(send("/tunnel/http/delete", "POST", "domain=none.example&action=delete").location(), "/");
  EXPECT_EQ(send("/tunnel/http/delete", "POST", "action=delete").location(), "/");
  EXPECT_EQ(relayPaths().size(), sessionRelays + 2);
  reply = send("/tunnel/http/delete", "POST", "domain=site.example&action=delete");
  EXPECT_EQ(reply.location(), "/");
  paths = relayPaths();
  ASSERT_EQ(paths.size(), sessionRelays + 3);
  EXPECT_EQ(paths.back(), kDrop);
  EXPECT_FALSE(stored("site.example"));
  EXPECT_FALSE(contains(saved(), "site.example"));
  EXPECT_EQ(visit("site.example", 80).status, 0);
}

}  // namespace
}  // namespace qrytide::dashboard
