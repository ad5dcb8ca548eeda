// The dashboard's page record, template set and page frame: the loader's
// rules, the escaping of every value in the shared partials, the side menu and
// top bar, the error page and the render path's 500.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "modules/dashboard/page.h"
#include "modules/dashboard/render.h"
#include "modules/dashboard/templates.h"
#include "platform/http/url.h"
#include "support/http_recorder.h"
#include "support/text.h"

namespace qrytide::dashboard {
namespace {

using platform::EmbeddedFile;
using testing::ResponseRecorder;
using testing::runLoop;

// Every character that must not reach a page as markup.
constexpr std::string_view kHostile = R"(<script>alert(1)</script>"'&javascript:x)";
// The text "javascript:x" comes through unchanged: HTML escaping guards the markup but not the
// scheme of an address, which is why whole addresses go through outsideLink.
constexpr std::string_view kHostileEscaped =
    "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&apos;&amp;javascript:x";

// Loads the embedded set afresh for each call. A render that fails is recorded here and gives an
// empty page; without that record a caller's EXPECT_FALSE(contains(...)) would pass on the empty
// string.
std::string render(std::string_view name, const View& view) {
  auto set = defaultTemplates();
  EXPECT_TRUE(set) << set.error().message();
  auto out = (*set)->render(name, view);
  EXPECT_TRUE(out) << out.error().message();
  return out.value_or("");
}

using testing::contains;

TEST(DashboardPage, MethodsOnAZeroPageAndAFilledOne) {
  Page zero;
  EXPECT_EQ(Incr(3), 4);
  // No number gives 0, not 1: the absent value is not taken as 0 and then raised.
  EXPECT_EQ(Incr(std::nullopt), 0);
  EXPECT_FALSE(zero.HasErrors());
  EXPECT_EQ(zero.Error("auth"), "");
  EXPECT_EQ(zero.LogPageString(), "");
  EXPECT_TRUE(zero.Firewall().empty());
  EXPECT_EQ(zero.ReconnectInterval(), 0);
  EXPECT_EQ(zero.NetMonInterval(), 0);

  Page p;
  p.SetError("auth", "first");
  p.SetError("auth", "second");
  EXPECT_TRUE(p.HasErrors());
  // A second error under the same key replaces the first, and a key without an error reads as an
  // empty text.
  EXPECT_EQ(p.Error("auth"), "second");
  EXPECT_EQ(p.Error("other"), "");
  p.Errors->clear();
  EXPECT_FALSE(p.HasErrors());  // an empty map holds no errors

  // Pages 1 to 3 have a name. 4 lies past the last one and gives the same empty text as the zero
  // page above.
  for (auto [page, text] : {std::pair{1, "access"}, {2, "acme"}, {3, "debug"}, {4, ""}}) {
    p.LogPage = page;
    EXPECT_EQ(p.LogPageString(), text) << page;
  }

  Configuration c;
  c.NetMonInterval = 15;
  c.UptimeInterval = 30;
  c.MaxUptimeFailure = 2;
  // The page holds a pointer, not a copy: the Reconnection record set on c two lines further down
  // is read back through p. The configuration must therefore outlive every use of the page.
  p.Config = &c;
  EXPECT_EQ(p.ReconnectAttempts(), 0);  // no "reconnection" record
  c.Reconnection = ReconnectionOpts{.Interval = 10, .Attempts = 3};
  EXPECT_EQ(std::tuple(p.ReconnectInterval(), p.ReconnectAttempts(), p.NetMonInterval(), p.UptimeInterval(),
                       p.MaxUptimeFailure()),
            std::tuple(10, 3, 15, 30, 2));

  // The lists differ in length and in sequence numbers, so a comparison can tell which of the two
  // Firewall() returned.
  wirlet::FwRuleList httpRules, portRules;
  httpRules.Rules.push_back({.Sequence = 1});
  portRules.Rules.push_back({.Sequence = 2});
  portRules.Rules.push_back({.Sequence = 3});
  // With the port rule alone its list is returned. The HTTP rule is added afterwards, while the
  // port rule is still set, so the second check really decides between two candidates.
  p.Port = std::make_shared<wirlet::PortServiceRule>(wirlet::PortServiceRule{.Firewall = portRules});
  EXPECT_EQ(p.Firewall(), portRules);
  p.Http = std::make_shared<wirlet::HttpServiceRule>(wirlet::HttpServiceRule{.Firewall = httpRules});
  EXPECT_EQ(p.Firewall(), httpRules);  // the HTTP rule's list comes first
}

// Builds embedded files from path and text pairs. The pairs view string literals, which live as
// long as the program, so the records can be kept in a Case. The last field is the length of the
// text, the same relation the test of the embedded set demands of each template.
std::vector<EmbeddedFile> files(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  std::vector<EmbeddedFile> out;
  for (auto [path, text] : list) out.push_back({path, text, false, text.size()});
  return out;
}

TEST(DashboardTemplates, PartialsAreInlinedAndBadSetsFailToLoad) {
  // The set mixes both spellings, "{{> frame}}" and "{{>inner}}", and nests partials two deep. The
  // last two files would each fail the load, one by its missing partial and one by its triple
  // mustache, so a successful load shows that neither a subfolder nor another folder is read.
  auto good = files({{"t/page.html", "<p>{{> frame}}</p>"},
                     {"t/frame.html", "[{{Title}}|{{>inner}}]"},
                     {"t/inner.html", "{{#Flag}}on{{/Flag}}"},
                     {"t/sub/skipped.html", "{{> missing}}"},
                     {"other/x.html", "{{{unused}}}"}});
  auto set = TemplateSet::load(good, "t");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_FALSE(set->has("skipped"));
  View v;
  v.text("Title", "<b>").flag("Flag", true);
  // page takes in frame, frame takes in inner: the title "<b>" is escaped inside the brackets and
  // the true flag leaves "on" behind the bar.
  EXPECT_EQ(set->render("page", v).value(), "<p>[&lt;b&gt;|on]</p>");
  // Rendering twice gives the same page: nothing of a render stays behind.
  EXPECT_EQ(set->render("page", v).value(), "<p>[&lt;b&gt;|on]</p>");

  struct Case {
    std::string name;
    std::vector<EmbeddedFile> files;
    std::string error;
  };
  // The expected texts are whole messages. Each names the template being loaded, so in the cycle
  // case a is reported, having reached itself through b. The set is called "default" in them
  // although the folder is "t".
  std::vector<Case> cases = {
      {"unknown partial", files({{"t/a.html", "{{> nope}}"}}), R"(template: default: a: no such template "nope")"},
      {"cycle", files({{"t/a.html", "{{> b}}"}, {"t/b.html", "{{> a}}"}}),
       R"(template: default: a: partial "a" includes itself)"},
      {"self", files({{"t/a.html", "x{{>a}}"}}), R"(template: default: a: partial "a" includes itself)"},
      {"triple mustache", files({{"t/a.html", "{{{x}}}"}}), "template: default: a: unescaped value tag"},
      {"ampersand", files({{"t/a.html", "{{& x}}"}}), "template: default: a: unescaped value tag"},
      {"delimiters", files({{"t/a.html", "{{=<% %>=}}<%x%>"}}), "template: default: a: delimiter change"},
      {"unclosed section", files({{"t/a.html", "{{#x}}"}}), "template: default: a: Unclosed section \"x\" at 0"},
      {"empty folder", files({{"u/a.html", "x"}}), "template: default: no templates in t"},
  };
  for (const auto& c : cases) {
    auto r = TemplateSet::load(c.files, "t");
    // Stops the test when a bad set loads after all, since a result that holds a value has no
    // error to read on the next line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// Where a {{tag}} may stand in a page: in text, or inside a quoted attribute
// value; sections may also wrap attributes. Nothing inside <script> or
// <style>, whose text HTML escaping does not protect.
std::vector<std::string> placementFaults(std::string_view name, std::string_view text) {
  // Walks the text once, character by character, and keeps track of where in the HTML it stands. A
  // mustache tag is judged by the state at its opening braces and then skipped whole.
  std::vector<std::string> faults;
  // inTag means between < and > but outside quotes, inQuote inside an attribute value, and inRaw
  // the content of a script or style element.
  enum { inText, inTag, inQuote, inRaw } state = inText;
  char quote = 0;
  // The closing tag that ends the raw content, such as "</script>". It is set as soon as the
  // element's name is seen but takes effect at the end of its opening tag, so quoted attributes in
  // between are still walked as usual.
  std::string rawEnd;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "{{") {
      char kind = i + 2 < text.size() ? text[i + 2] : 0;
      // Section marks and comments print no value of their own and may stand among attributes. A
      // partial is not in this list, so "{{> x}}" in a bare tag counts as a fault, just as a value
      // does.
      bool section = kind == '#' || kind == '/' || kind == '^' || kind == '!';
      // In raw content even a section mark is a fault, while in a bare tag it is allowed.
      if (state == inRaw || (state == inTag && !section)) {
        faults.push_back(fmt::format("{}: tag at {} in {}", name, i, state == inRaw ? "script or style" : "a bare attribute"));
      }
      // Jumps over the tag so that the > of a partial or a quote inside the braces can't change
      // the state. For "{{T}}" at 10 the search gives 13, the step below makes it 14 and the loop
      // goes on at 15. An unclosed tag ends the scan.
      i = text.find("}}", i);
      if (i == std::string_view::npos) break;
      ++i;
      continue;
    }
    char c = text[i];
    switch (state) {
      case inText:
        // A closing tag comes through here too, but the slash after its < keeps it from matching
        // the raw names.
        if (c == '<') {
          state = inTag;
          for (std::string_view raw : {"script", "style"}) {
            if (text.substr(i + 1, raw.size()) == raw) rawEnd = fmt::format("</{}>", raw);
          }
        }
        break;
      case inTag:
        if (c == '"' || c == '\'') {
          state = inQuote;
          quote = c;
        } else if (c == '>') {
          // The > of an opening script or style tag leads into raw content, because rawEnd was
          // filled at its <. After any other tag rawEnd is empty and plain text follows.
          state = rawEnd.empty() ? inText : inRaw;
        }
        break;
      case inQuote:
        if (c == quote) state = inTag;
        break;
      case inRaw:
        // Quotes and < inside a script are passed over until the whole closing tag matches. The
        // rest of that tag is then walked as an ordinary one; rawEnd has to be cleared first, or
        // its > would lead straight back into raw content.
        if (text.substr(i, rawEnd.size()) == rawEnd) {
          state = inTag;
          rawEnd.clear();
        }
        break;
    }
  }
  return faults;
}

TEST(DashboardTemplates, EmbeddedSetLoadsAndPlacesValuesOnlyWhereEscapingHolds) {
  auto set = defaultTemplates();
  ASSERT_TRUE(set) << set.error().message();
  // The partials and the error page that must be in the embedded set, whatever other templates are
  // added to it.
  for (std::string_view name : {"header", "footer", "side-menu", "top-navbar", "custom-styles", "error",
                                "tunnel-server-info-header"}) {
    EXPECT_TRUE((*set)->has(name)) << name;
  }
  // Counts the templates looked at, so that a changed path prefix, which would leave the loop with
  // nothing to check, fails the test instead of passing it. The lower bound of 7 matches the seven
  // names above.
  int scanned = 0;
  for (const auto& f : staticFiles()) {
    if (!f.path.starts_with("templates/")) continue;
    auto text = platform::contents(f);
    ASSERT_TRUE(text) << f.path;
    EXPECT_EQ(text->size(), f.size);
    // Reports each fault as a failure of its own and goes on, so one run lists the misplaced tags
    // of all templates.
    for (const auto& fault : placementFaults(f.path, *text)) ADD_FAILURE() << fault;
    ++scanned;
  }
  EXPECT_GE(scanned, 7);
  // The scanner itself finds each kind of misplaced tag.
  EXPECT_EQ(placementFaults("x", R"(<a href={{U}}>{{T}}</a><script>var a = "{{V}}";</script><p title="{{T}}">)").size(), 2u);
  // The single braces of the style rule are no tag, since two in a row are needed. The one fault
  // is the value inside it.
  EXPECT_EQ(placementFaults("x", R"(<style>p { color: {{C}} }</style>)").size(), 1u);
}

// The names of a template's tags, by kind: values ({{x}}) and sections.
struct TagNames {
  // Sets, because a template may use a name many times and it needs one entry in the view. A name
  // used both ways stands in both.
  std::set<std::string> values, sections;
};
TagNames tagNames(std::string_view text) {
  TagNames out;
  // Goes from one pair of opening braces to the next and stops at a tag that is not closed. Names
  // are taken exactly as they stand between the braces, spaces included.
  for (auto at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    auto close = text.find("}}", at);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(at + 2, close - at - 2);
    char kind = inner.empty() ? 0 : inner[0];
    // Comments, section ends and partials give no name. The names inside a partial are not
    // followed from here: they are filled when the test's loop reaches the partial's own file.
    if (kind == '!' || kind == '/' || kind == '>') continue;
    // Normal and inverted sections are collected alike, without their mark: "#Flag" and "^Flag"
    // both give "Flag".
    if (kind == '#' || kind == '^') out.sections.insert(std::string(inner.substr(1)));
    else out.values.insert(std::string(inner));
  }
  return out;
}

// Keys whose addresses come from the program's settings, not from outside.
const std::set<std::string> kSettingLinks = {"FontsCSS", "IconsCSS", "DocsURL", "TutorialsURL", "SoftwareURL",
                                             "SupportURL"};

TEST(DashboardTemplates, EveryTemplateEscapesEveryValueItShows) {
  // Each template of the set, pages added later included, with every name it
  // uses set to hostile text: no markup gets through, and a whole address
  // attribute comes from a setting or from outsideLink (a key named "...Link").
  auto set = defaultTemplates();
  ASSERT_TRUE(set);
  for (const auto& f : staticFiles()) {
    if (!f.path.starts_with("templates/") || !f.path.ends_with(".html")) continue;
    // Cuts off "templates/", 10 characters, and ".html", 5 more: the 24 characters of
    // "templates/side-menu.html" leave the 9 of "side-menu".
    std::string name(f.path.substr(10, f.path.size() - 15));
    auto text = platform::contents(f).value();
    View v;
    TagNames names = tagNames(text);
    // Sections are switched on so that the values inside them are printed. The body of an inverted
    // section on the same name stays out.
    for (const auto& key : names.sections) v.flag(key, true);
    for (const auto& key : names.values) v.text(key, kHostile);
    std::string page = render(name, v);
    EXPECT_FALSE(contains(page, kHostile)) << name;
    // The check above fails only if the whole hostile text comes through unchanged. This one also
    // catches escaping that misses the angle brackets but changes the quotes.
    EXPECT_FALSE(contains(page, "<script>alert")) << name;
    // Looks only for addresses that begin with a tag, where the value could choose the scheme. In
    // one such as "/tunnel/{{x}}" the fixed start already settles that.
    for (std::string_view attr : {"href=\"{{", "src=\"{{", "action=\"{{", "formaction=\"{{"}) {
      for (auto at = text.find(attr); at != std::string::npos; at = text.find(attr, at + 1)) {
        auto from = at + attr.size();
        // The name between the braces: for href="{{DocsURL}}" it is "DocsURL", which is accepted
        // as a setting.
        std::string key = text.substr(from, text.find("}}", from) - from);
        EXPECT_TRUE(kSettingLinks.contains(key) || key.ends_with("Link"))
            << name << ": " << key << " starts an address without outsideLink";
      }
    }
  }
}

// A page that shows the frame's own values.
View hostileView(Configuration& c) {
  // The configuration belongs to the caller because the page points to it. The page itself is gone
  // when the view gets rendered, so the tests rely on the view not reaching back into it.
  c.Hostname = std::string(kHostile);
  Page p;
  p.Title = kHostile;
  p.Message = kHostile;
  p.Config = &c;
  p.Online = true;
  return pageView(p);
}

TEST(DashboardFrame, EveryFrameValueIsEscapedInTextAndAttributes) {
  Configuration c;
  View v = hostileView(c);
  for (std::string_view name : {"header", "tunnel-server-info-header", "error"}) {
    std::string page = render(name, v);
    EXPECT_FALSE(contains(page, kHostile)) << name;
    EXPECT_FALSE(contains(page, "<script>alert")) << name;
  }
  std::string header = render("header", v);
  // The escaped form is looked for as well as the raw one ruled out: a template that dropped the
  // value would pass the loop above.
  EXPECT_TRUE(contains(header, fmt::format("<title>{}</title>", kHostileEscaped)));
  std::string tunnel = render("tunnel-server-info-header", v);
  // The host name is shown twice, in an attribute and as text, and each place is checked for
  // itself.
  EXPECT_TRUE(contains(tunnel, fmt::format(R"(data-hostname="{}")", kHostileEscaped)));
  EXPECT_TRUE(contains(tunnel, fmt::format(R"(<span class="has-text-wrap">{}</span>)", kHostileEscaped)));
  // Online was set in the view, so the switch is drawn as checked. The zero page at the end of the
  // test, which also has no configuration, must give the same switch without that word.
  EXPECT_TRUE(contains(tunnel, R"(class="switch is-rounded is-success" checked>)"));
  EXPECT_TRUE(contains(tunnel, "toggleTunState()"));
  // The copy goes through the shared helper with its text-area fallback.
  EXPECT_TRUE(contains(tunnel, "copyText(copy.getAttribute(\"data-hostname\"))"));
  std::string error = render("error", v);
  EXPECT_TRUE(contains(error, fmt::format("<pre class=\"has-text-wrap\">{}</pre>", kHostileEscaped)));

  Page off;
  EXPECT_TRUE(contains(render("tunnel-server-info-header", pageView(off)), R"(is-success">)"));
}

TEST(DashboardFrame, AddressPartsAreEscapedForTheirPlace) {
  // The places the later pages put a domain: a path segment, a query value,
  // and a link taken from outside.
  auto set = TemplateSet::load(files({{"t/links.html",
                                       R"(<a href="/tunnel/http/update/{{Seg}}">{{Name}}</a>)"
                                       R"(<a href="/domains/delete?domain={{Query}}">x</a><a href="{{Link}}">y</a>)"}}),
                               "t");
  ASSERT_TRUE(set);
  struct Case {
    std::string domain, link, want;
  };
  // A slash, question mark, hash or percent sign in a domain would change the address, so each is
  // percent-encoded. The path form leaves & alone and the template then writes it as &amp;, while
  // the query form gives %26; a space becomes %20 in the path and + in the query. Links pass with
  // http or https and two slashes, in upper or lower case; "javascript:x", "data:..." and
  // "http:evil" become "#".
  std::vector<Case> cases = {
      {"a/b?c#d%e", "javascript:x",
       R"(<a href="/tunnel/http/update/a%2Fb%3Fc%23d%25e">a/b?c#d%e</a>)"
       R"(<a href="/domains/delete?domain=a%2Fb%3Fc%23d%25e">x</a><a href="#">y</a>)"},
      {R"("><script>'&)", "https://idp.example/sign-in?a=1&b=\"2\"",
       R"(<a href="/tunnel/http/update/%22%3E%3Cscript%3E%27&amp;">&quot;&gt;&lt;script&gt;&apos;&amp;</a>)"
       R"(<a href="/domains/delete?domain=%22%3E%3Cscript%3E%27%26">x</a>)"
       R"(<a href="https://idp.example/sign-in?a=1&amp;b=&quot;2&quot;">y</a>)"},
      {"a b", "HTTP://x.example/", R"(<a href="/tunnel/http/update/a%20b">a b</a>)"
                                   R"(<a href="/domains/delete?domain=a+b">x</a><a href="HTTP://x.example/">y</a>)"},
      {"x", "data:text/html,hi", R"(<a href="/tunnel/http/update/x">x</a><a href="/domains/delete?domain=x">x</a><a href="#">y</a>)"},
      {"x", "http:evil", R"(<a href="/tunnel/http/update/x">x</a><a href="/domains/delete?domain=x">x</a><a href="#">y</a>)"},
  };
  for (const auto& c : cases) {
    View v;
    // The address escaping is done by the caller and the HTML escaping by the template on top of
    // it. Name goes in as it is, to show that text needs the second step alone.
    v.text("Seg", platform::http::pathEscape(c.domain))
        .text("Query", platform::http::queryEscape(c.domain))
        .text("Name", c.domain)
        .text("Link", outsideLink(c.link));
    EXPECT_EQ(set->render("links", v).value(), c.want) << c.domain;
  }
}

TEST(DashboardFrame, HeaderLinksTheStyleSheetsFontsIconAndScript) {
  // frameLinks() gives access to links shared by the whole process. They are changed for one
  // render and put back before any check, so the default font address tested further down, and
  // later tests, see the usual values.
  FrameLinks saved = frameLinks();
  frameLinks().FontsCSS = "http://127.0.0.1:1/fonts.css?family=Lato&x=1";
  frameLinks().IconsCSS = "http://127.0.0.1:1/icons.css";
  std::string header = render("header", pageView(Page{.Title = "T"}));
  frameLinks() = saved;
  for (std::string_view want : {R"(<meta charset="utf-8">)",
                                R"(<link rel="stylesheet" href="http://127.0.0.1:1/fonts.css?family=Lato&amp;x=1">)",
                                R"(<link rel="stylesheet" href="http://127.0.0.1:1/icons.css">)",
                                R"(<link rel="stylesheet" href="/css/bulma.min.css">)",
                                R"(<link rel="stylesheet" href="/css/qrytide.css">)",
                                R"(<link rel="icon" href="/images/favicon.ico">)",
                                R"(<script src="/js/client_api.js"></script>)", "<title>T</title>",
                                ".has-text-vcentered { vertical-align: middle; }"}) {
    EXPECT_TRUE(contains(header, want)) << want;
  }
  // The default font address asks for the weights the pages use.
  EXPECT_TRUE(contains(render("header", pageView(Page{})), "Lato:400,400i,700,900|Montserrat:400,500,600,700"));
  // The footer is part of the set but prints nothing.
  EXPECT_EQ(render("footer", pageView(Page{})), "");
}

TEST(DashboardFrame, SideMenuAndTopBarFollowTheConfiguration) {
  struct Case {
    std::string name;
    bool unmanaged;
    bool password;
    int active;
    bool domains, logout;
    std::string activeHref;
  };
  // The self-hosted case asks for Domains as the active page, but that entry is left out of an
  // unmanaged menu, so nothing may be highlighted. An empty activeHref stands for that.
  std::vector<Case> cases = {
      {"hosted, no password", false, false, kMenuTunnel, true, false, "/"},
      {"self-hosted", true, false, kMenuDomains, false, false, ""},
      {"password set", false, true, kMenuHealth, true, true, "/health"},
      {"settings", false, false, kMenuSettings, true, false, "/settings"},
      {"none", false, false, kMenuNone, true, false, ""},
  };
  const std::vector<std::string> order = {"Tunnel", "Domains", "Inspector", "Logs", "Health", "Security", "Settings"};
  for (const auto& c : cases) {
    Configuration cfg;
    cfg.Unmanaged = c.unmanaged;
    // The other cases leave Auth unset, and their top bar must then have no logout link.
    if (c.password) cfg.Auth = AuthConfig{.Dashboard = "pbkdf2:sha224:210000$salt$hash"};
    Page p;
    p.Config = &cfg;
    p.ActivePage = c.active;
    View v = pageView(p);
    std::string menu = render("side-menu", v);
    EXPECT_TRUE(contains(menu, "Quarrytide")) << c.name;
    EXPECT_TRUE(contains(menu, ">Dashboard<")) << c.name;
    EXPECT_EQ(contains(menu, "<span>Domains</span>"), c.domains) << c.name;
    // Holds the place of the entry found last. Each following entry must be found further on,
    // which checks the order as well as the presence.
    std::size_t at = 0;
    for (const auto& entry : order) {
      if (entry == "Domains" && !c.domains) continue;
      auto next = menu.find("<span>" + entry + "</span>");
      EXPECT_TRUE(next != std::string::npos && next > at) << c.name << ": " << entry;
      at = next;
    }
    auto active = menu.find("is-active");
    if (c.activeHref.empty()) {
      EXPECT_EQ(active, std::string::npos) << c.name;
    } else {
      // A second search just behind the first hit must find nothing; the first alone would not
      // notice two highlighted entries.
      EXPECT_EQ(menu.find("is-active", active + 1), std::string::npos) << c.name << ": one entry highlighted";
      EXPECT_TRUE(contains(menu, fmt::format(R"(<a href="{}" class="is-active">)", c.activeHref))) << c.name;
    }
    std::string bar = render("top-navbar", v);
    EXPECT_EQ(contains(bar, R"(href="/logout")"), c.logout) << c.name;
    EXPECT_TRUE(contains(bar, "navbar-burger")) << c.name;
    EXPECT_FALSE(contains(bar, "<script")) << c.name;
    // The three links open in a new window.
    for (std::string_view link : {"Docs", "Tutorials", "Software"}) {
      EXPECT_TRUE(contains(bar, fmt::format("<span>{}</span>", link))) << link;
    }
    // Counting the attribute over the whole bar ties it to exactly three links: one that lost it,
    // or a further link that gained it, changes the number.
    std::size_t windows = 0;
    for (auto at = bar.find(R"(target="_blank")"); at != std::string::npos; at = bar.find(R"(target="_blank")", at + 1)) {
      ++windows;
    }
    EXPECT_EQ(windows, 3u) << c.name;
  }
}

TEST(DashboardFrame, ErrorPagesCarryTheirTextsStatusAndType) {
  ResponseRecorder w;
  ASSERT_TRUE(runLoop(serveError(w, 404)));
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.sentHeader.get("Content-Type"), "text/html; charset=utf-8");
  for (std::string_view want : {"<title>Server Error</title>", "Something went wrong...",
                                "There was an error handling your request. Return to <a href=\"/\">homepage</a> here.",
                                "We've logged this event.  Do you need some immediate attention? "
                                "<a href=\"mailto:support@quarrytide.com\">Contact</a> us."}) {
    EXPECT_TRUE(contains(w.body, want)) << want;
  }
  // Without a message the heading for it is left out too, not shown above an empty block. The
  // second half of the test covers the page with one.
  EXPECT_FALSE(contains(w.body, "Additional Information:"));

  ResponseRecorder ex;
  ASSERT_TRUE(runLoop(serveErrorEx(ex, 502, "edge said <no>")));
  EXPECT_EQ(ex.code, 502);
  EXPECT_TRUE(contains(ex.body, "<strong>Additional Information:</strong>"));
  EXPECT_TRUE(contains(ex.body, "edge said &lt;no&gt;</pre>"));
}

TEST(DashboardFrame, AFailedRenderAnswers500NeverACutOffPage) {
  ResponseRecorder missing;
  // The default set has no such template, so the error page is sent in its place, with the 500 and
  // the HTML type.
  ASSERT_TRUE(runLoop(renderPage(missing, "no-such-page", pageView(Page{}))));
  EXPECT_EQ(missing.code, 500);
  EXPECT_EQ(missing.sentHeader.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(missing.body, "Something went wrong..."));

  // A set without an error page falls back to the plain text.
  auto bare = TemplateSet::load(files({{"t/page.html", "{{Title}}"}}), "t");
  ASSERT_TRUE(bare);
  ResponseRecorder plain;
  ASSERT_TRUE(runLoop(renderPage(plain, *bare, "other", View{})));
  EXPECT_EQ(plain.code, 500);
  EXPECT_EQ(plain.body, "500 Internal Server Error\n");
  EXPECT_EQ(plain.sentHeader.get("Content-Type"), "text/plain; charset=utf-8");

  ResponseRecorder fine;
  // The status passed in is used once the render has succeeded. With the same set, the unknown
  // name above gave 500 instead.
  ASSERT_TRUE(runLoop(renderPage(fine, *bare, "page", View().text("Title", "&"), 201)));
  EXPECT_EQ(fine.code, 201);
  EXPECT_EQ(fine.body, "&amp;");
}

}  // namespace
}  // namespace qrytide::dashboard
