#include <gtest/gtest.h>

#include "platform/http/cookie.h"
#include "platform/http/dump.h"
#include "platform/http/form.h"
#include "support/http_recorder.h"

namespace qrytide::platform::http {
namespace {

using testing::runLoop;
using namespace std::chrono;

sys_seconds utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return sys_seconds(seconds(timegm(&tm)));
}

TEST(Cookie, SetCookieText) {
  struct Case {
    Cookie cookie;
    std::string text;
    std::string warning = {};  // what the standard logger is told
  };
  const Case cases[] = {
      {{.name = "cookie-1", .value = "v$1"}, "cookie-1=v$1"},
      {{.name = "cookie-2", .value = "two", .maxAge = 3600}, "cookie-2=two; Max-Age=3600"},
      {{.name = "c", .value = "gone", .maxAge = -1}, "c=gone; Max-Age=0"},
      {{.name = "cookie-3", .value = "three", .domain = ".example.com"}, "cookie-3=three; Domain=example.com"},
      {{.name = "cookie-4", .value = "four", .path = "/restricted/"}, "cookie-4=four; Path=/restricted/"},
      {{.name = "c", .value = "v", .path = "/a;b"}, "c=v; Path=/ab",
       "net/http: invalid byte ';' in Cookie.Path; dropping invalid bytes"},
      {{.name = "c", .value = "v", .path = std::string("/p\0q\x7f", 5)}, "c=v; Path=/pq",
       "net/http: invalid byte '\\x00' in Cookie.Path; dropping invalid bytes"},
      // Domains that are not cookie domains are dropped.
      {{.name = "cookie-5", .value = "five", .domain = "wrong;bad.abc"}, "cookie-5=five",
       "net/http: invalid Cookie.Domain \"wrong;bad.abc\"; dropping domain attribute"},
      {{.name = "cookie-6", .value = "six", .domain = "bad-.abc"}, "cookie-6=six",
       "net/http: invalid Cookie.Domain \"bad-.abc\"; dropping domain attribute"},
      {{.name = "cookie-7", .value = "seven", .domain = "127.0.0.1"}, "cookie-7=seven; Domain=127.0.0.1"},
      {{.name = "cookie-8", .value = "eight", .domain = "::1"}, "cookie-8=eight",
       "net/http: invalid Cookie.Domain \"::1\"; dropping domain attribute"},
      {{.name = "c", .value = "v", .domain = "tunnel.test:8080"}, "c=v",
       "net/http: invalid Cookie.Domain \"tunnel.test:8080\"; dropping domain attribute"},
      {{.name = "c", .value = "v", .domain = "[::1]:4100"}, "c=v",
       "net/http: invalid Cookie.Domain \"[::1]:4100\"; dropping domain attribute"},
      {{.name = "cookie-9", .value = "expiring", .expires = sys_seconds(seconds(1257894000))},
       "cookie-9=expiring; Expires=Tue, 10 Nov 2009 23:00:00 GMT"},
      {{.name = "cookie-10", .value = "x", .expires = utc(1601, 1, 1, 1, 1, 1)},
       "cookie-10=x; Expires=Mon, 01 Jan 1601 01:01:01 GMT"},
      {{.name = "cookie-11", .value = "x", .expires = utc(1600, 1, 1, 1, 1, 1)}, "cookie-11=x"},
      {{.name = "c", .value = "v", .sameSite = SameSite::lax}, "c=v; SameSite=Lax"},
      {{.name = "c", .value = "v", .sameSite = SameSite::strict}, "c=v; SameSite=Strict"},
      {{.name = "c", .value = "v", .sameSite = SameSite::none}, "c=v; SameSite=None"},
      // Values with blanks or commas at an end are quoted; forbidden bytes dropped.
      {{.name = "s", .value = "a z"}, "s=\"a z\""},
      {{.name = "s", .value = ",z"}, "s=\",z\""},
      {{.name = "s", .value = "a,z"}, "s=\"a,z\""},
      {{.name = "s", .value = "a\"b;c\\d"}, "s=abcd",
       "net/http: invalid byte '\"' in Cookie.Value; dropping invalid bytes"},
      {{.name = "s", .value = "\\"}, "s=",
       "net/http: invalid byte '\\\\' in Cookie.Value; dropping invalid bytes"},
      // A byte past ASCII is named as the character of its value.
      {{.name = "s", .value = "\xC3\xBCx'"}, "s=x'",
       "net/http: invalid byte '\xC3\x83' in Cookie.Value; dropping invalid bytes"},
      {{.name = "empty", .value = ""}, "empty="},
      // Invalid names give no cookie at all.
      {{.name = "", .value = "x"}, ""},
      {{.name = "a\nb", .value = "v"}, ""},
      {{.name = "a b", .value = "v"}, ""},
      // The web-session cookie.
      {{.name = "QRYTIDE_SESSION", .value = "ab12", .path = "/", .domain = "tunnel.test",
        .expires = sys_seconds(seconds(1257894000)), .secure = true, .httpOnly = true},
       "QRYTIDE_SESSION=ab12; Path=/; Domain=tunnel.test; Expires=Tue, 10 Nov 2009 23:00:00 GMT; HttpOnly; Secure"},
  };
  std::vector<std::string> logged;
  setStdLogSink([&logged](std::string_view line) { logged.emplace_back(line); });
  for (const auto& c : cases) {
    logged.clear();
    EXPECT_EQ(c.cookie.string(), c.text);
    EXPECT_EQ(logged, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning}) << c.text;
  }
  setStdLogSink({});

  Header h;
  setCookie(h, {.name = "", .value = "x"});
  EXPECT_FALSE(h.has("Set-Cookie"));
  setCookie(h, {.name = "a", .value = "1"});
  setCookie(h, {.name = "b", .value = "2"});
  EXPECT_EQ(h.values("set-cookie").strings(), (std::vector<std::string>{"a=1", "b=2"}));
}

TEST(Cookie, ReadsRequestCookies) {
  struct Case {
    std::vector<std::string> lines;
    std::string filter;
    std::string want;  // "name=value" joined by spaces
  };
  const Case cases[] = {
      {{"Cookie-1=v$1", "c2=v2"}, "", "Cookie-1=v$1 c2=v2"},
      {{"Cookie-1=v$1", "c2=v2"}, "c2", "c2=v2"},
      {{"Cookie-1=v$1; c2=v2"}, "", "Cookie-1=v$1 c2=v2"},
      {{"Cookie-1=\"v$1\"; c2=\"v2\""}, "", "Cookie-1=v$1 c2=v2"},
      {{"  a=1 ;; b=2 ;  "}, "", "a=1 b=2"},
      {{"bad name=1; ok=2; q=a\"b; e="}, "", "ok=2 e="},
      {{"S=first; S=second"}, "S", "S=first S=second"},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& l : c.lines) h.add("Cookie", l);
    std::string got;
    for (const auto& ck : readCookies(h, c.filter)) got += (got.empty() ? "" : " ") + ck.name + "=" + ck.value;
    EXPECT_EQ(got, c.want) << c.lines.front();
  }
  Request r;
  EXPECT_EQ(r.cookie("x").error().message(), "http: named cookie not present");
  r.addCookie({.name = "a", .value = "1"});
  r.addCookie({.name = "b", .value = "2"});
  EXPECT_EQ(r.header.get("Cookie"), "a=1; b=2");
  EXPECT_EQ(r.cookie("b")->value, "2");
}

TEST(Cookie, RemovesOneNameFromRequestCookies) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> want;  // the Cookie lines left
  };
  const Case cases[] = {
      {{"theme=dark; S=abc; x=1"}, {"theme=dark; x=1"}},
      {{"S=abc"}, {}},
      {{"S=abc", "a=1;S=def", " S = ghi ;b=2"}, {"a=1", "b=2"}},
      {{"SS=1; s=2; S2=3"}, {"SS=1; s=2; S2=3"}},  // only the exact name
      {{"a=1 ;  b=\"q\""}, {"a=1 ;  b=\"q\""}},   // nothing removed: the line stays as sent
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& l : c.lines) h.add("Cookie", l);
    h.set("X-Other", "S=abc");
    removeCookie(h, "S");
    EXPECT_EQ(h.values("Cookie").strings(), c.want) << c.lines.front();
    EXPECT_EQ(h.get("X-Other"), "S=abc");
  }
}

TEST(Cookie, ReadsSetCookieLines) {
  Header h;
  h.add("Set-Cookie", "sid=abc; Path=/; Domain=.x.test; Max-Age=60; Secure; HttpOnly; SameSite=Lax");
  h.add("Set-Cookie", "old=1; Expires=Tue, 10 Nov 2009 23:00:00 GMT; Max-Age=0");
  h.add("Set-Cookie", "noequals");
  auto cs = readSetCookies(h);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].name, "sid");
  EXPECT_EQ(cs[0].path, "/");
  EXPECT_EQ(cs[0].domain, ".x.test");
  EXPECT_EQ(cs[0].maxAge, 60);
  EXPECT_TRUE(cs[0].secure && cs[0].httpOnly);
  EXPECT_EQ(cs[0].sameSite, SameSite::lax);
  EXPECT_EQ(cs[1].maxAge, -1);
  EXPECT_EQ(cs[1].expires, sys_seconds(seconds(1257894000)));
}

TEST(BasicAuth, ParsesTheAuthorizationHeader) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::pair{"Aladdin", "open sesame"}},
      {"basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::pair{"Aladdin", "open sesame"}},
      {"Basic dXNlcjo=", std::pair{"user", ""}},
      {"Basic dXNlcjpwYTpzcw==", std::pair{"user", "pa:ss"}},
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ", std::nullopt},  // padding missing
      {"Basic bm9jb2xvbg==", std::nullopt},                 // no colon
      {"Basic !!!!", std::nullopt},
      {"Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"Basic", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r;
    r.header.set("Authorization", c.header);
    EXPECT_EQ(r.basicAuth(), c.want) << c.header;
  }
  Request r;
  r.setBasicAuth("Aladdin", "open sesame");
  EXPECT_EQ(r.header.get("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

Request formRequest(std::string method, std::string target, std::string type, std::string body) {
  auto r = *Request::make(std::move(method), "http://x.test" + target, std::move(body));
  if (!type.empty()) r.header.set("Content-Type", type);
  return r;
}

TEST(Form, UrlEncodedBodyAndQuery) {
  auto r = formRequest("POST", "/?q=foo&q=bar&both=x&prio=1&empty=not",
                       "application/x-www-form-urlencoded; charset=utf-8", "z=post&both=y&prio=2&orphan&empty=");
  ASSERT_TRUE(runLoop(parseForm(r)));
  EXPECT_EQ(*r.form->values("q"), (std::vector<std::string>{"foo", "bar"}));
  EXPECT_EQ(*r.form->values("both"), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(r.form->get("prio"), "2");
  EXPECT_EQ(r.form->get("orphan"), "");
  EXPECT_TRUE(r.form->has("orphan"));
  EXPECT_EQ(r.postForm->get("z"), "post");
  EXPECT_FALSE(r.postForm->has("q"));
  EXPECT_EQ(runLoop(formValue(r, "both")), "y");
  EXPECT_EQ(runLoop(postFormValue(r, "q")), "");

  // A GET body is never read as a form.
  auto g = formRequest("GET", "/?a=1", "application/x-www-form-urlencoded", "b=2");
  ASSERT_TRUE(runLoop(parseForm(g)));
  EXPECT_EQ(g.form->get("a"), "1");
  EXPECT_FALSE(g.form->has("b"));
}

TEST(Form, Errors) {
  struct Case {
    std::string target, type, body, error;
  };
  const Case cases[] = {
      {"/", "application/x-www-form-urlencoded", "a=%zz&b=1", "invalid URL escape \"%zz\""},
      {"/", "application/x-www-form-urlencoded", "a=1;b=2", "invalid semicolon separator in query"},
      {"/?x=%4", "", "", "invalid URL escape \"%4\""},
      {"/", "application/x-www-form-urlencoded", std::string(kMaxFormSize + 1, 'a'), "http: POST too large"},
  };
  for (const auto& c : cases) {
    auto r = formRequest("POST", c.target, c.type, c.body);
    auto st = runLoop(parseForm(r));
    ASSERT_FALSE(st) << c.body.substr(0, 20);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

std::string multipartBody() {
  return "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
         "value one\r\n"
         "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"cert\"; filename=\"C:\\\\dir\\\\cert.pem\"\r\n"
         "Content-Type: application/x-pem-file\r\n\r\n"
         "-----BEGIN-----\r\nabc\r\n-----END-----\r\n"
         "--XyZ--\r\n";
}

TEST(Form, MultipartValuesFilesAndCap) {
  auto r = formRequest("POST", "/?q=1", "multipart/form-data; boundary=XyZ", multipartBody());
  ASSERT_TRUE(runLoop(parseMultipartForm(r, 1024)));
  EXPECT_EQ(r.form->get("field"), "value one");
  EXPECT_EQ(r.form->get("q"), "1");
  EXPECT_EQ(r.postForm->get("field"), "value one");
  const auto& files = r.multipartForm->file.at("cert");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "cert.pem");
  EXPECT_EQ(files[0].header.get("Content-Type"), "application/x-pem-file");
  EXPECT_EQ(files[0].content, "-----BEGIN-----\r\nabc\r\n-----END-----");

  auto small = formRequest("POST", "/", "multipart/form-data; boundary=XyZ", multipartBody());
  EXPECT_EQ(runLoop(parseMultipartForm(small, 10)).error().message(), "multipart: message too large");

  auto noBoundary = formRequest("POST", "/", "multipart/form-data", multipartBody());
  EXPECT_EQ(runLoop(parseMultipartForm(noBoundary)).error().message(), "no multipart boundary param in Content-Type");
  auto plain = formRequest("POST", "/", "text/plain", "x");
  EXPECT_EQ(runLoop(parseMultipartForm(plain)).error().message(), "request Content-Type isn't multipart/form-data");
}

TEST(Url, ParseAndPrint) {
  struct Case {
    std::string in, scheme, host, path, rawQuery, out;
  };
  const Case cases[] = {
      {"http://www.example.test/", "http", "www.example.test", "/", "", "http://www.example.test/"},
      {"HTTPS://u:p%40ss@h.test:8443/a%2Fb/c%20d?x=1#frag", "https", "h.test:8443", "/a/b/c d", "x=1",
       "https://u:p%40ss@h.test:8443/a%2Fb/c%20d?x=1#frag"},
      {"/path?q=%zz", "", "", "/path", "q=%zz", "/path?q=%zz"},
      {"http://[::1]:4100/api", "http", "[::1]:4100", "/api", "", "http://[::1]:4100/api"},
      {"mailto:a@b.test", "mailto", "", "", "", "mailto:a@b.test"},
      {"//h.test/x", "", "h.test", "/x", "", "//h.test/x"},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u->string(), c.out) << c.in;
  }
  auto v6 = *parseUrl("https://[fe80::1]:443/");
  EXPECT_EQ(v6.hostname(), "fe80::1");
  EXPECT_EQ(v6.port(), "443");
  EXPECT_EQ(parseUrl("http://h.test:8x/").error().message(), "parse \"http://h.test:8x/\": invalid port \":8x\" after host");
  EXPECT_EQ(parseUrl(":foo").error().message(), "parse \":foo\": missing protocol scheme");
  // A host holds no character that would need escaping, and escapes only
  // bytes outside ASCII (or a percent sign in an IPv6 zone).
  EXPECT_EQ(parseUrl("http://a b.test/").error().message(),
            "parse \"http://a b.test/\": invalid character \" \" in host name");
  EXPECT_EQ(parseUrl("http://h%41.test/").error().message(), "parse \"http://h%41.test/\": invalid URL escape \"%41\"");
  EXPECT_EQ(parseUrl("http://[fe80::1%25eth0]:80/")->hostname(), "fe80::1%eth0");
  EXPECT_EQ(parseUrl("http://b%C3%BCcher.test/")->host, "b\xC3\xBC" "cher.test");
  EXPECT_EQ(parseUrl("/a%zzb").error().message(), "parse \"/a%zzb\": invalid URL escape \"%zz\"");
  EXPECT_EQ(parseRequestUri("foo").error().message(), "parse \"foo\": invalid URI for request");
  // Request targets: a plain path is its own path; anything to unescape,
  // escape or split off takes the general parse.
  struct Target {
    std::string in, path, rawPath, rawQuery;
  } targets[] = {
      {"/a/b.txt", "/a/b.txt", "", ""},
      {"//x/y", "//x/y", "", ""},  // no authority in a request's path
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~", "", ""},
      {"/a?q=1", "/a", "", "q=1"},
      {"/a%20b", "/a b", "", ""},
      {"/a%2Fb", "/a/b", "/a%2Fb", ""},
      {"/a!b", "/a!b", "/a!b", ""},  // kept as sent: its escaped form differs
      {"/caf\xC3\xA9", "/caf\xC3\xA9", "/caf\xC3\xA9", ""},
  };
  for (const auto& t : targets) {
    auto u = parseRequestUri(t.in);
    ASSERT_TRUE(u) << t.in << ": " << u.error().message();
    EXPECT_EQ(u->path, t.path) << t.in;
    EXPECT_EQ(u->rawPath, t.rawPath) << t.in;
    EXPECT_EQ(u->rawQuery, t.rawQuery) << t.in;
    EXPECT_TRUE(u->scheme.empty() && u->host.empty()) << t.in;
  }
  EXPECT_FALSE(parseRequestUri("/a\x01b"));

  Values v;
  v.add("b", "x y&z");
  v.add("a", "1");
  v.add("a", "2");
  EXPECT_EQ(v.encode(), "a=1&a=2&b=x+y%26z");

  const std::pair<std::string, std::string> cleaned[] = {
      {"", "/"}, {"a/b", "/a/b"}, {"//a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"/a/..", "/"},
      {"/a/b/..//", "/a/"}, {"/./", "/"},
  };
  for (const auto& [in, out] : cleaned) EXPECT_EQ(cleanPath(in), out) << in;
  // Paths clean already come back as they are; any other is cleaned.
  const std::pair<std::string, std::string> lexical[] = {
      {"/a/b", "/a/b"}, {"/", "/"}, {"a..b/.c/..d", "a..b/.c/..d"}, {"a/", "a"}, {"/a/", "/a"}, {".", "."},
      {"a/./b", "a/b"}, {"../a", "../a"}, {"a//b", "a/b"}, {"/a/..", "/"}, {"a/..", "."},
  };
  for (const auto& [in, out] : lexical) EXPECT_EQ(cleanPathLexical(in), out) << in;
}

TEST(DumpRequest, WireFormWithOmittedSecretsAndBodyKept) {
  auto r = *Request::make("POST", "http://site.test/login?next=%2Fhome", "user=a&pass=b");
  r.header.set("Content-Type", "application/x-www-form-urlencoded");
  r.header.set("Authorization", "Basic secret");
  r.header.add("Cookie", "QRYTIDE_SESSION=abc");
  r.header.set("accept", "*/*");
  auto dump = runLoop(dumpRequest(r, true, {"Authorization", "Proxy-Authorization", "Cookie"}));
  ASSERT_TRUE(dump);
  EXPECT_EQ(*dump,
            "POST /login?next=%2Fhome HTTP/1.1\r\n"
            "Host: site.test\r\n"
            "Accept: */*\r\n"
            "Authorization: [omitted]\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Cookie: [omitted]\r\n"
            "\r\n"
            "user=a&pass=b");
  EXPECT_EQ(*runLoop(readAll(*r.body)), "user=a&pass=b");

  r.transferEncoding = {"chunked"};
  r.body = std::make_shared<StringBody>("user=a&pass=b");
  auto chunked = runLoop(dumpRequest(r, true));
  EXPECT_NE(chunked->find("Host: site.test\r\nTransfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_TRUE(chunked->ends_with("\r\n\r\nd\r\nuser=a&pass=b\r\n0\r\n\r\n")) << *chunked;
}

}  // namespace
}  // namespace qrytide::platform::http
