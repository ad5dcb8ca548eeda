// The Domains pages against the fake service over HTTP: the refusals of a
// self-hosted configuration, the lists (also when the service refuses them),
// the verify and reserve forms with the service's error, and what the
// delete and assignment forms send.
#include <gtest/gtest.h>


#include "fakes/service/fake_service.h"
#include "modules/api/auth.h"
#include "modules/dashboard/domains.h"
#include "quarrytide/client.h"
#include "support/dashboard_stack.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

namespace json = platform::json;
using testing::DashReply;

using testing::contains;

// Both functions get the same time. The seconds, 30 in each case, must not show in either text.
TEST(DashboardDomainDates, ClockOverDate) {
  struct Case {
    int day, hour, min;
    const char* time;
    const char* date;
  };
  // The rows cover the turns of the 12-hour clock: 0:05 is 12:05am, 13:04 is 1:04pm and 12:00 is
  // 12:00pm. Days have two digits, hours do not. The first row also pins the zone: at one hour
  // east of UTC, 0:05 on the 2nd is still 23:05 on the 1st in UTC, so a conversion would change
  // both texts.
  const Case cases[] = {
      {2, 0, 5, "12:05am", "Mon, 02 Jan 2006"},
      {3, 13, 4, "1:04pm", "Tue, 03 Jan 2006"},
      {12, 12, 0, "12:00pm", "Thu, 12 Jan 2006"},
  };
  for (const auto& c : cases) {
    // Shown in the zone the time carries (the pages pass local times).
    auto t = platform::Time::date(2006, 1, c.day, c.hour, c.min, 30, 0, 3600, "CET");
    EXPECT_EQ(domainTime(t), c.time);
    EXPECT_EQ(domainDate(t), c.date);
  }
}

// Repeats one character 32 times, so an ID is easy to recognise in pages and request bodies:
// uid('b') appears there as 32 times "b".
quarrytide::UID uid(char digit) { return quarrytide::UIDFromString(std::string(32, digit)); }

// Builds a record whose full name is value, dot, tenant: "mine" and "qrytide.test" make
// mine.qrytide.test. The tunnel character becomes an ID that need not belong to a listed tunnel,
// which the tests use on purpose.
quarrytide::Subdomain subdomain(char id, std::string value, std::string tenant, char tunnel) {
  quarrytide::Subdomain s;
  s.ID = uid(id);
  s.TunID = uid(tunnel);
  s.Value = std::move(value);
  s.Tenant = std::make_shared<quarrytide::TenantDomain>(quarrytide::TenantDomain{.Domain = std::move(tenant)});
  return s;
}

quarrytide::Tunnel tunnel(char id, std::string hostname) {
  quarrytide::Tunnel t;
  t.ID = uid(id);
  t.Hostname = std::move(hostname);
  return t;
}

// Adds a fake account service to the dashboard stack. Tests drive the dashboard through HTTP, then
// look at the reply, at the requests the fake recorded and at the trace log.
class DashboardDomains : public testing::DashboardStack {
 protected:
  // The base set-up runs first, then the fake learns the configuration's key, so that the
  // dashboard's sign-in is accepted. The client is then pointed at the fake's port. A failed
  // ASSERT here skips the test body.
  void SetUp() override {
    DashboardStack::SetUp();
    svc.setAccountKey(config.Key);
    ASSERT_TRUE(quarrytide::Init(svc.scheme(), "127.0.0.1", svc.port(), false));
    // Dashboard and configuration are in use on the loop, so tests change them there and not from
    // their own thread.
    onLoop([&] {
      dash->TunnelDomains = {"qrytide.test", "other.test"};
      return true;
    });
  }

  // The service requests to the call ("/domain/custom/delete"), in order.
  std::vector<fakes::FakeService::Recorded> calls(std::string_view call) const {
    // The target is compared whole, so "/domain/subdomain" does not pick up calls to
    // "/domain/subdomain/edit".
    std::vector<fakes::FakeService::Recorded> out;
    for (auto& rec : svc.requests()) {
      if (rec.target == "/api/v1.0" + std::string(call)) out.push_back(rec);
    }
    return out;
  }

  // Decodes a recorded request body. T appears only in the return type, so callers must name it. A
  // body that does not decode fails the test without ending it.
  template <class T>
  T body(const fakes::FakeService::Recorded& rec) const {
    T value;
    EXPECT_TRUE(json::decodeFirst(rec.body, value)) << rec.body;
    return value;
  }

  // Reads the whole log written so far, so a text logged earlier in the same test matches as well.
  std::string log() const { return testing::readFile(dir.file("trace.log")); }

  // One fake per test, as the fixture is built anew: no recorded requests or scripts carry over.
  fakes::FakeService svc;
};

TEST_F(DashboardDomains, SelfHostedConfigurationsHaveNoDomainPages) {
  onLoop([&] {
    config.Unmanaged = true;
    return true;
  });
  struct Case {
    const char* path;
    const char* method;
    std::string_view text;
  };
  // Domain and subdomain pages have separate texts. GET and POST are mixed to show that the
  // refusal does not depend on the method, nor on a query being there.
  const Case cases[] = {
      {"/domains", "GET", kDomainsUnmanaged},       {"/domains/verify", "POST", kDomainsUnmanaged},
      {"/domains/delete?domain=a.example", "GET", kDomainsUnmanaged},
      {"/subdomains", "GET", kSubdomainsUnmanaged}, {"/subdomains/edit", "POST", kSubdomainsUnmanaged},
      {"/subdomains/reserve", "GET", kSubdomainsUnmanaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The method is a char pointer, so it is made a string first: == on two pointers would compare
    // addresses.
    auto r = send(c.path, c.method, std::string(c.method) == "POST" ? "x=1" : "");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(contains(r.body, c.text));
  }
  // The refusal comes before any contact with the service, even a sign-in.
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(DashboardDomains, CustomDomainsListVerifyAndDelete) {
  // A refused list still shows the page, with the empty table.
  svc.script("/api/v1.0/domain/custom", 200, R"({"status":false,"error":"custom domains are resting"})");
  auto refused = send("/domains");
  ASSERT_EQ(refused.status, 200);
  // The visitor gets status 200 and an empty table; the service's reason is looked for in the log.
  EXPECT_TRUE(contains(refused.body, "<tr><td colspan=\"5\">No custom domains</td></tr>"));
  EXPECT_TRUE(contains(refused.body, "<title>Quarrytide - Domains</title>"));
  EXPECT_TRUE(contains(log(), "custom domains are resting"));
  // The list page signed in with the account key.
  EXPECT_EQ(calls("/auth").size(), 1u);
  // A scripted reply stands in for the fake's own answer, so it has to go before the domains set
  // below can show.
  svc.clearScripts();

  // The name holds HTML and URL special characters, to check both kinds of escaping from one
  // record.
  quarrytide::Domain d;
  d.ID = uid('a');
  d.Name = "<b>x&y</b>.example";
  d.Value = "tok3n";
  d.Verified = true;
  svc.setDomains({d});
  auto page = send("/domains").body;
  EXPECT_FALSE(contains(page, "No custom domains"));
  EXPECT_FALSE(contains(page, "<b>x"));
  EXPECT_TRUE(contains(page, "&lt;b&gt;x&amp;y&lt;/b&gt;.example"));
  // Inside the link the name is percent-encoded: "&" becomes %26, as a bare one would end the
  // query value, and "/" becomes %2F. The row's id is the domain's ID.
  EXPECT_TRUE(contains(page, "id=\"" + std::string(32, 'a') + "\" href=\"/domains/delete?domain=%3Cb%3Ex%26y%3C%2Fb%3E.example\""));
  EXPECT_TRUE(contains(page, "qrytide=tok3n"));
  EXPECT_TRUE(contains(page, "has-text-success"));
  // Already signed in: no second sign-in.
  EXPECT_EQ(calls("/auth").size(), 1u);

  auto form = send("/domains/verify");
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "Setup Custom Domain"));
  EXPECT_TRUE(contains(form.body, "<title>Quarrytide - Verify Custom Domain</title>"));
  EXPECT_FALSE(contains(form.body, "notification is-warning"));
  // Reset is no special action here: the form still asks the service, and the refusal comes back
  // inside the form with status 200 instead of a redirect.
  auto wrong = send("/domains/verify", "POST", "domain=nobody.example&action=Reset");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_TRUE(contains(wrong.body, "<div class=\"notification is-warning\">domain is not registered</div>"));
  // The encoded name must reach the service decoded, which the request body below shows. Success
  // redirects to the list.
  auto right = send("/domains/verify", "POST", "domain=%3Cb%3Ex%26y%3C%2Fb%3E.example");
  EXPECT_EQ(right.status, 302);
  EXPECT_EQ(right.location(), "/domains");
  EXPECT_EQ(body<quarrytide::DomainRequest>(calls("/domain/custom/verify").back()).Domain, d.Name);
  // Methods other than GET and POST just lead back to the list.
  EXPECT_EQ(send("/domains/verify", "PUT").location(), "/domains");

  // Only a GET deletes; without a name it asks for the empty one.
  auto posted = send("/domains/delete?domain=a.example", "POST", "domain=a.example");
  // The name is in both the query and the form, yet the POST only redirects and no delete call
  // reaches the service.
  EXPECT_EQ(posted.status, 302);
  EXPECT_EQ(posted.location(), "/domains");
  EXPECT_TRUE(calls("/domain/custom/delete").empty());
  EXPECT_EQ(send("/domains/delete").location(), "/domains");
  auto deletes = calls("/domain/custom/delete");
  // Exactly one call so far, from the GET without a name. It is an ASSERT because the next line
  // indexes the list.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(body<quarrytide::DomainRequest>(deletes[0]).Domain, "");
  // A refused delete redirects like a successful one; its error is looked for in the log.
  EXPECT_TRUE(contains(log(), "domain is not registered"));
  // Methods are compared upper-cased.
  EXPECT_EQ(send("/domains/delete?domain=%3Cb%3Ex%26y%3C%2Fb%3E.example", "get").status, 302);
  EXPECT_EQ(body<quarrytide::DomainRequest>(calls("/domain/custom/delete").back()).Domain, d.Name);
}

TEST_F(DashboardDomains, SubdomainFormsSendWhatThePageShows) {
  // The subdomains point at tunnels 9 and b, while the account lists b and c. So one assignment
  // has no match in the list and the other has one.
  svc.setSubdomains({subdomain('1', "mine", "qrytide.test", '9'), subdomain('2', "ours", "other.test", 'b')});
  svc.setTunnels({tunnel('b', "swift-otter.quarrytide.net"), tunnel('c', "calm-heron.quarrytide.net")});
  auto page = send("/subdomains");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<a href=\"/subdomains\" class=\"is-active\">Subdomains</a>"));
  EXPECT_TRUE(contains(page.body, "data-copy=\"mine.qrytide.test\""));
  // The first subdomain's tunnel is none of the account's: "--" is chosen.
  auto first = page.body.substr(page.body.find("mine.qrytide.test"), page.body.find("ours.other.test") -
                                                                         page.body.find("mine.qrytide.test"));
  // The slice runs from the first name to the second, so these checks see one row only and cannot
  // match the other row's options.
  EXPECT_TRUE(contains(first, "<option value=\"--\" selected>--</option>"));
  EXPECT_FALSE(contains(first, "\" selected>swift-otter"));
  // This slice runs to the end of the page and relies on the rows keeping the order in which they
  // were set.
  auto second = page.body.substr(page.body.find("ours.other.test"));
  EXPECT_TRUE(contains(second, "<option value=\"--\">--</option>"));
  EXPECT_TRUE(contains(second, "<option value=\"" + std::string(32, 'b') + "\" selected>swift-otter.quarrytide.net"));
  // The form carries the subdomain's ID, not its name, and that ID is what the edit route passes
  // on.
  EXPECT_TRUE(contains(second, "name=\"subdomain\" value=\"" + std::string(32, '2') + "\""));

  struct Edit {
    std::string form;
    quarrytide::SubdomainEditRequest sent;
  };
  const std::string id1(32, '1');
  // The action is lower-cased ("SAVE" is sent as "save"), "--" travels unchanged as the tunnel,
  // and a missing tunnel field becomes an empty string.
  const Edit edits[] = {
      {"subdomain=" + id1 + "&tunnel=--&action=SAVE", {id1, "--", "save"}},
      {"subdomain=" + id1 + "&action=release", {id1, "", "release"}},
      {"subdomain=" + id1 + "&tunnel=" + std::string(32, 'c') + "&action=Reset", {id1, std::string(32, 'c'), "reset"}},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.form);
    auto r = send("/subdomains/edit", "POST", e.form);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/subdomains");
    // The last recorded edit belongs to this row, since each post has been answered before the
    // next one starts.
    auto sent = body<quarrytide::SubdomainEditRequest>(calls("/domain/subdomain/edit").back());
    EXPECT_EQ(sent.SubdomainID, e.sent.SubdomainID);
    EXPECT_EQ(sent.TunID, e.sent.TunID);
    EXPECT_EQ(sent.Action, e.sent.Action);
  }
  // A GET redirects without an edit, so the count stays at the three posts above.
  EXPECT_EQ(send("/subdomains/edit").location(), "/subdomains");
  EXPECT_EQ(calls("/domain/subdomain/edit").size(), 3u);

  auto form = send("/subdomains/reserve").body;
  EXPECT_TRUE(contains(form, "<title>Quarrytide - Reserve Subdomain</title>"));
  // The choices are the tenant domains that SetUp gave the dashboard.
  EXPECT_TRUE(contains(form, "<option value=\"other.test\">other.test</option>"));
  // Either button reserves; the service's refusal shows in the form.
  auto reset = send("/subdomains/reserve", "POST", "subdomain=fresh&tenant=other.test&action=Reset");
  EXPECT_EQ(reset.status, 302);
  EXPECT_EQ(reset.location(), "/subdomains");
  auto reserved = body<quarrytide::DomainRequest>(calls("/domain/subdomain/reserve").back());
  EXPECT_EQ(reserved.Subdomain, "fresh");
  EXPECT_EQ(reserved.Domain, "other.test");
  // The same name again: the fake now holds "fresh" and refuses it, so the form returns with the
  // error instead of redirecting.
  auto taken = send("/subdomains/reserve", "POST", "subdomain=fresh&tenant=other.test&action=Submit");
  EXPECT_EQ(taken.status, 200);
  EXPECT_TRUE(contains(taken.body, "<div class=\"notification is-warning\">subdomain is taken</div>"));
  EXPECT_EQ(send("/subdomains/reserve", "DELETE").location(), "/subdomains");

  // Refused lists leave both tables empty.
  svc.script("/api/v1.0/domain/subdomain", 200, R"({"status":false,"error":"no subdomains today"})");
  auto refused = send("/subdomains").body;
  EXPECT_TRUE(contains(refused, "No reserved subdomains"));
  EXPECT_TRUE(contains(log(), "no subdomains today"));
}

// The JSON routes: bodies byte for byte, status 200 whatever happened, and
// what reached the service.
class DashboardDomainAPI : public DashboardDomains {
 protected:
  // Posts to a route for programs. Headers are empty unless given, so a test that sets an API key
  // must pass it itself.
  DashReply call(const std::string& route, std::string body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(client, "/api/client/v1.0/" + route, "POST", std::move(body), std::move(headers));
  }
};

// The expected reply with an empty message, for comparing whole bodies.
std::string basic(bool status, std::string_view error) { return testing::basicReply(status, "", error); }

TEST_F(DashboardDomainAPI, SelfHostedConfigurationsGetTheUnmanagedReply) {
  onLoop([&] {
    config.Unmanaged = true;
    return true;
  });
  // The same valid body goes to each route, so the refusal cannot come from a parsing error.
  for (std::string route : {"tenants/list", "subdomains/list", "subdomains/assign", "subdomains/reset",
                            "subdomains/reserve", "subdomains/release"}) {
    SCOPED_TRACE(route);
    auto r = call(route, R"({"subdomain":"a.qrytide.test"})");
    EXPECT_EQ(r.status, 200);
    // The tenant list has its own text; the five subdomain routes share one.
    EXPECT_EQ(r.body, basic(false, route == "tenants/list" ? kTenantsUnmanaged : kSubdomainsUnmanaged));
    // The body is JSON, but the test pins that the content type is not application/json.
    EXPECT_NE(r.header.get("Content-Type"), "application/json");
  }
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(DashboardDomainAPI, RepliesAndWhatTheServiceIsSent) {
  // Both subdomains have tunnels (9 and b) that the account's list, holding only c, does not
  // contain. The assign and release checks below depend on this.
  svc.setSubdomains({subdomain('1', "mine", "qrytide.test", '9'), subdomain('2', "ours", "other.test", 'b')});
  svc.setTunnels({tunnel('c', "calm-heron.quarrytide.net")});
  const std::string id1(32, '1'), id2(32, '2');

  // Reset as the first call of a process: it signs in itself.
  EXPECT_EQ(call("subdomains/reset", R"({"subdomain":"mine.qrytide.test"})").body, basic(true, ""));
  // Reads the newest edit. It needs at least one recorded edit, as back() on an empty list is
  // undefined.
  auto sentEdit = [&] { return body<quarrytide::SubdomainEditRequest>(calls("/domain/subdomain/edit").back()); };
  auto reset = sentEdit();
  // The full name was looked up and turned into the ID. The tunnel is sent empty although the
  // record has tunnel 9.
  EXPECT_EQ(reset.SubdomainID, id1);
  EXPECT_EQ(reset.TunID, "");
  EXPECT_EQ(reset.Action, "reset");

  struct Case {
    const char* route;
    std::string body;
    std::string reply;
  };
  // The first four bodies are refused before any lookup; "[1]" is valid JSON but no object. The
  // name "mine" exists only under qrytide.test, so asking for it under other.test finds nothing.
  // The reserve row does reach the service, and its refusal becomes a general error in the reply.
  const Case cases[] = {
      {"subdomains/assign", "not json", basic(false, "invalid request")},
      {"subdomains/reset", "{", basic(false, "invalid request")},
      {"subdomains/reserve", "[1]", basic(false, "invalid request")},
      {"subdomains/release", "", basic(false, "invalid request")},
      {"subdomains/assign", R"({"subdomain":"mine.other.test"})", basic(false, "subdomain in request not found")},
      {"subdomains/release", R"({"subdomain":"mine","domain":"other.test"})", basic(false, "subdomain not found")},
      {"subdomains/reserve", R"({"subdomain":"mine","domain":"other.test"})", basic(false, "quarrytide subdomain API error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto r = call(c.route, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  // The service's own reason for the failed reserve is in the log, not in the reply.
  EXPECT_TRUE(contains(log(), "subdomain is taken"));
  // Still the one edit from the reset: none of the failing assign, reset and release requests got
  // as far as an edit call.
  EXPECT_EQ(calls("/domain/subdomain/edit").size(), 1u);

  // This tunnel's host name is not among the account's tunnels: no tunnel.
  EXPECT_EQ(call("subdomains/assign", R"({"subdomain":"ours.other.test"})").body, basic(true, ""));
  auto assigned = sentEdit();
  EXPECT_EQ(assigned.SubdomainID, id2);
  EXPECT_EQ(assigned.TunID, "");
  EXPECT_EQ(assigned.Action, "save");
  // Now tunnel d carries this configuration's host name, so the same request finds it and sends
  // its ID instead of an empty one.
  svc.setTunnels({tunnel('c', "calm-heron.quarrytide.net"), tunnel('d', config.Hostname)});
  EXPECT_EQ(call("subdomains/assign", R"({"subdomain":"ours.other.test"})").body, basic(true, ""));
  EXPECT_EQ(sentEdit().TunID, std::string(32, 'd'));

  // Release sends the subdomain's current tunnel.
  EXPECT_EQ(call("subdomains/release", R"({"subdomain":"ours","domain":"other.test"})").body, basic(true, ""));
  auto released = sentEdit();
  EXPECT_EQ(released.SubdomainID, id2);
  // The ID comes from the subdomain's record, not from the host name: it is b, although the
  // account's list now holds only c and d.
  EXPECT_EQ(released.TunID, std::string(32, 'b'));
  EXPECT_EQ(released.Action, "release");

  // Here name and tenant are separate fields, as in release, while assign and reset take the full
  // name in one.
  EXPECT_EQ(call("subdomains/reserve", R"({"subdomain":"fresh","domain":"qrytide.test"})").body, basic(true, ""));
  EXPECT_EQ(body<quarrytide::DomainRequest>(calls("/domain/subdomain/reserve").back()).Subdomain, "fresh");

  // The list: the service's own records, no "tunnels" key, no "error".
  auto list = call("subdomains/list", "ignored");
  // The list route does not parse its body: "ignored" is not JSON and the call still succeeds.
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.body.starts_with(R"({"status":true,"subdomains":[{"id":")" + id1 + "\",")) << list.body;
  // The array closes the object, so no key follows the subdomains, and the body ends in a newline.
  EXPECT_TRUE(list.body.ends_with("}]}\n")) << list.body;
  EXPECT_FALSE(contains(list.body, "\"tunnels\"")) << list.body;
  EXPECT_FALSE(contains(list.body, "\"error\"")) << list.body;
  svc.script("/api/v1.0/domain/subdomain", 200, R"({"status":false,"error":"lists are resting"})");
  // The list route hands the service's error text on as it is, unlike assign below, which answers
  // with a general one.
  EXPECT_EQ(call("subdomains/list").body, R"({"status":false,"error":"lists are resting"})" "\n");
  svc.script("/api/v1.0/domain/subdomain", 500, "oops");
  // An assign needs the subdomain list first, so a failure there ends it before the tunnels
  // matter.
  EXPECT_EQ(call("subdomains/assign", R"({"subdomain":"ours.other.test"})").body,
            basic(false, "quarrytide subdomains API response error"));
  svc.clearScripts();
  // With the scripts cleared the subdomain list works again, and the failure moves to the second
  // lookup, the account's tunnels. It has its own error text.
  svc.script("/api/v1.0/tunnel/list", 200, R"({"status":false,"error":"no tunnels"})");
  EXPECT_EQ(call("subdomains/assign", R"({"subdomain":"ours.other.test"})").body,
            basic(false, "quarrytide tunnels API response error"));
  EXPECT_TRUE(contains(log(), "no tunnels"));
}

TEST_F(DashboardDomainAPI, TenantListNeedsNoServiceAndTheAPIKeyGuardsEveryRoute) {
  // A service that is not there: the tenant list is the command line's.
  ASSERT_TRUE(quarrytide::Init("http", "127.0.0.1", testing::freePort(), false));
  auto r = call("tenants/list");
  EXPECT_EQ(r.status, 200);
  // The domains come in the order in which SetUp set them.
  EXPECT_EQ(r.body, R"({"status":true,"domains":["qrytide.test","other.test"]})" "\n");
  onLoop([&] {
    dash->TunnelDomains.clear();
    return true;
  });
  // With no domains the key is left out altogether, not sent as an empty array.
  EXPECT_EQ(call("tenants/list").body, "{\"status\":true}\n");

  // The server is already running, so the token has to be picked up from the environment after
  // start. The variable belongs to the whole process and must be unset at the end, or later tests
  // in it would get 401.
  setenv(api::kAPITokenEnv.data(), "secret-token", 1);
  EXPECT_EQ(call("tenants/list").status, 401);
  EXPECT_EQ(call("subdomains/list").status, 401);
  EXPECT_EQ(call("tenants/list", "", {{"X-API-Key", "secret-token"}}).status, 200);
  // A browser's request from another site is refused even with the key.
  EXPECT_EQ(call("tenants/list", "", {{"X-API-Key", "secret-token"}, {"Sec-Fetch-Site", "cross-site"}}).status, 403);
  unsetenv(api::kAPITokenEnv.data());
}

}  // namespace
}  // namespace qrytide::dashboard
