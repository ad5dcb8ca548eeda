// The HTTP rule commands: `tunnel http add`, `rm` and `ls` edit the
// configuration's "https" rules, and `tunnel http firewall ...` the firewall
// entries of one rule. A running tunnel keeps its rules until it restarts.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <tuple>
#include <utility>

#include "commands/bootstrap.h"
#include "commands/commands.h"
#include "commands/files.h"
#include "commands/gateway.h"
#include "commands/policy.h"
#include "commands/rules.h"
#include "commands/setup.h"
#include "commands/table.h"
#include "platform/files.h"
#include "platform/http/url.h"
#include "platform/output.h"
#include "platform/syserror.h"
#include "platform/unicode.h"
#include "vemo/password/password.h"

namespace qrytide::commands {

using platform::print;

namespace {

namespace unicode = platform::unicode;

// Where custom certificates are kept, under the configuration folder.
constexpr std::string_view kCertsDir = "certs";
// Only the owner may list or enter a certificate folder, since it also holds the private key.
constexpr mode_t kCertDirMode = 0700;
// The umask narrows this when the file is created: with a umask of 022 the certificate ends up as
// 0644.
constexpr mode_t kCertFileMode = 0666;
// copyFile also compares against this value to recognise a key file, so another kind of file given
// the same mode would get the key treatment.
constexpr mode_t kKeyFileMode = 0600;

// Parsed values of the HTTP rule and firewall commands. The commands share one object, and several
// of them bind the same field: domain serves add, rm and the firewall edits alike.
struct HttpFlags {
  // add
  std::string domain;
  // Host that receives both the HTTP and the TLS traffic; without a redirect URL it needs a
  // non-zero HTTP port as well.
  std::string destination;
  int http = 0;
  // A port above 0 turns the HTTP to HTTPS redirect off, unless a custom certificate and key are
  // given too.
  int tls = 0;
  bool letsEncrypt = false;
  bool redirect = true;
  std::string ca;
  std::string key;
  std::string webroot;
  bool basicAuth = false;
  // Credentials typed on the command line as user:password; refused together with the prompting
  // basicAuth flag.
  std::string basicAuthInline;
  bool password = false;
  bool enable2FA = false;
  // When set, it takes precedence over destination, webroot and upstream URL, which httpAdd then
  // clears.
  std::string redirectURL;
  std::string hostHeader;
  std::string upstreamURL;
  bool insecureUpstream = false;
  std::string defaultDoc;
  // Copied into the rule only when both the client ID and the client secret are filled in.
  wirlet::OpenIDConnect oidc;
  // firewall
  int seq = 0;
  std::string network;
  bool all = false;
};
// The Init functions bind flags to this object and the handlers read it afterwards, so it has to
// last for the whole process.
HttpFlags& httpFlags() {
  static HttpFlags flags;
  return flags;
}

// Prints the text as a line and ends the process with status 1.
[[noreturn]] void stop(std::string_view text) { printAndExit(std::string(text) + "\n"); }

// For failures that the user's arguments did not cause, such as a failed read from the terminal or
// a failed hash.
[[noreturn]] void internalError(const platform::Error& e) { stop("Error: internal error - " + e.message()); }

std::string trimmed(const std::string& s) { return std::string(unicode::trimSpace(s)); }

// A blank line comes back as an empty string, which httpAdd refuses; only a failed read ends the
// process here.
std::string getUsername() {
  print("\nUsername: ");
  auto line = readInputLine();
  if (!line) internalError(line.error());
  return trimmed(*line);
}

// Prints "Password: " and reads one line from the terminal on standard input
// without showing it (readPassword).
std::string getPassword() {
  auto line = readPassword("Password: ");
  if (!line) internalError(line.error());
  return trimmed(*line);
}

// Callers choose what goes into the hash: basic-auth hashes "user:password" as one string, the
// session password is hashed alone. A failed hash ends the process, so a rule cannot be saved with
// an empty one in its place.
std::string hashed(std::string_view secret) {
  auto h = vemo::password::Hash(secret, vemo::password::kRuleIterations);
  if (!h) internalError(h.error());
  return std::move(h->text);
}


// Letters, digits and "-" in labels joined by ".", none of them empty: a
// domain that can name a folder under certs/ and nothing outside it.
bool isHostName(std::string_view domain) {
  if (domain.empty()) return false;
  // Length of the label being read. In "a..b" the second dot finds it at 0 and the name is
  // refused, which also rules out ".." as a folder name.
  std::size_t label = 0;
  for (char c : domain) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      return false;
    }
  }
  // A trailing dot leaves the last label empty, so "example.com." is refused as well.
  return label > 0;
}

// Compares device and inode instead of the path text, so a symbolic or hard link to the same file
// is recognised. If either path cannot be examined, for example because the target does not exist
// yet, the answer is false.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Copies the file's bytes to the target, created with the mode (before the
// umask) or truncated. A target that is already the source is left alone:
// truncating it would lose the bytes.
platform::Status copyFile(const std::string& source, const std::string& target, mode_t mode) {
  // The source is read completely before the target is touched, so an unreadable source leaves an
  // earlier copy as it was.
  QRY_TRY(auto bytes, detail::readFile(source));
  // An existing key file keeps its mode when truncated: make it private first.
  if (mode == kKeyFileMode && ::chmod(target.c_str(), mode) != 0 && errno != ENOENT) {
    // A missing target is no error, because writeFile below creates it with the mode; any other
    // chmod failure stops the copy before key bytes are written.
    return platform::fail(platform::pathError("chmod", target, errno));
  }
  // Tested after the chmod, so a key that already lies in its final place still becomes private.
  if (sameFile(source, target)) return platform::ok();
  return platform::writeFile(target, bytes, mode);
}

// Copies the certificate and key into certs/<domain>/ of the configuration
// folder; returns their paths relative to it. Failures end the process.
std::pair<std::string, std::string> importCerts(const std::string& domain, const std::string& ca,
                                                const std::string& key) {
  // The domain becomes part of a path below, so this test must come before any directory is made.
  if (!isHostName(domain)) {
    print("Error: domain '{}' is not a valid host name for a custom certificate (letters, digits, '-' and '.')\n",
          domain);
    platform::exit_process(1);
  }
  const std::string rel = std::string(kCertsDir) + "/" + domain;
  const std::string dir = DefaultConfig().DirPath + "/" + rel;
  // The chmod is needed for a folder that already exists, whose mode making the directory would
  // not tighten.
  if (!platform::mkdirAll(dir, kCertDirMode) || ::chmod(dir.c_str(), kCertDirMode) != 0) {
    print("Error: could not make directory '{}' to store certificates\n", dir);
    platform::exit_process(1);
  }
  if (auto st = copyFile(ca, dir + "/ca.pem", kCertFileMode); !st) {
    print("Error: failed to make copy of CA - {}\n", st.error().message());
    platform::exit_process(1);
  }
  // The configuration is saved only after importCerts returns, so a failure in either copy leaves
  // the configuration file unchanged.
  if (auto st = copyFile(key, dir + "/key.pem", kKeyFileMode); !st) {
    print("Error: failed to make copy of key - {}\n", st.error().message());
    platform::exit_process(1);
  }
  // Relative paths, while the copies above use the full path below the configuration folder. For
  // "example.com" the first is "certs/example.com/ca.pem".
  return {rel + "/ca.pem", rel + "/key.pem"};
}

// The redirect target: scheme, "://" and host (with its port) of the URL.
// A URL without both is refused like one that does not parse.
std::string redirectTarget(const std::string& text) {
  auto url = platform::http::parseUrl(text);
  if (url && (url->scheme.empty() || url->host.empty())) {
    url = platform::fail("parse \"" + text + "\": missing scheme or host");
  }
  if (!url) {
    print("Error: url should take form http(s)://<new-host>, received error: {}\n", url.error().message());
    platform::exit_process(1);
  }
  return url->scheme + "://" + url->host;
}

// Builds one rule in stages: check the flag combination, collect credentials, settle TLS, settle
// where traffic goes, test that against the policy, then replace the domain's rule and save. Most
// refusals end the process before the configuration is changed; only missing arguments return
// after printing the usage.
void httpAdd(Command& cmd, const Args&) {
  // A copy, because the redirect branch below clears some of the values while the shared flags
  // stay as parsed.
  HttpFlags f = httpFlags();
  if (f.domain.empty() ||
      (f.destination.empty() && f.webroot.empty() && f.upstreamURL.empty() && f.redirectURL.empty())) {
    cmd.PrintUsage();
    return;
  }
  Configuration& config = DefaultConfig();
  // Stored in lower case, and httpRemove lowers its argument too, so "Example.com" and
  // "example.com" name the same rule.
  const std::string domain = unicode::toLower(f.domain);
  // A destination and upstream URL without an HTTP port pass this test, but the port check further
  // down stops them unless a redirect URL is given.
  if (!f.destination.empty() && f.http > 0 && !f.upstreamURL.empty()) {
    stop("Error: use either --destination with --port or --upstream-url");
  }
  // Only a warning at this point: the old rule stays until the new one has passed the remaining
  // checks.
  for (const auto& r : config.Https) {
    if (r && r->Domain == domain) print("Warning: existing rule entry for '{}' will be overwritten\n", domain);
  }
  if (f.basicAuth && !f.basicAuthInline.empty()) stop("Error: HTTP basic-auth flags cannot be used together");

  wirlet::HttpServiceRule rule;
  if (f.basicAuth) {
    print("HTTP Basic-Auth requires a username:password to be input\n");
    const std::string user = getUsername();
    if (user.empty()) stop("Error: enter a valid username!");
    const std::string password = getPassword();
    if (password.empty()) stop("Error: enter a valid password!");
    // User name and password are joined before hashing, so the rule holds neither in readable
    // form.
    rule.BasicHTTPAuth = hashed(user + ":" + password);
    print("\n\n");
  } else if (!f.basicAuthInline.empty()) {
    auto parts = splitEvery(f.basicAuthInline, ':');
    // Exactly one user and one password part are accepted; any other count is refused, not guessed
    // at.
    if (parts.size() != 2) {
      stop("Error: input does not appear colon separated, input should use format: username:password");
    }
    rule.BasicHTTPAuth = hashed(parts[0] + ":" + parts[1]);
  }
  if (f.password) {
    print("Input password for session-based authorized traffic\n");
    const std::string password = getPassword();
    if (password.empty()) stop("Error: enter a valid password!");
    rule.Password = hashed(password);
    print("\n\n");
  }
  // With both client values present, the redirect and provider URLs become mandatory, while the
  // login and callback URLs are copied as they are, even when empty.
  if (!f.oidc.ClientID.empty() && !f.oidc.ClientSecret.empty()) {
    if (f.oidc.RedirectURL.empty()) stop("Error: enter a redirect URL for OpenID connect.");
    if (f.oidc.ProviderURL.empty()) stop("Error: enter a provider URL for OpenID connect.");
    rule.OIDC = f.oidc;
  }

  rule.Secure = true;
  rule.Redirect = f.redirect;
  rule.CA = f.ca;
  rule.PrivateKey = f.key;
  // The order of the cases matters. A custom certificate pair comes first and keeps the chosen
  // redirect setting even with a TLS port; a TLS port without the pair forces the redirect off;
  // the reserved domain case only prints a notice.
  if (!f.ca.empty() && !f.key.empty()) {
    // Replaces the paths the user typed with those of the copies, so the rule no longer depends on
    // the original files.
    std::tie(rule.CA, rule.PrivateKey) = importCerts(domain, f.ca, f.key);
  } else if (f.tls > 0) {
    rule.Redirect = false;
  } else if (isReserved(domain)) {
    print("Info: TLS session will be managed by network server.\n");
  }

  // A redirect answers requests without any backend, so the backend fields are emptied before they
  // reach the rule. This also skips the port check and the policy test below.
  if (!f.redirectURL.empty()) {
    rule.RedirectURL = redirectTarget(f.redirectURL);
    if (!f.destination.empty() || !f.webroot.empty()) {
      print("Warning: ignoring destination and webroot args, URL redirect supersede all options\n\n");
      print(f.webroot + "\n");
      print(f.destination + "\n");
    }
    f.destination.clear();
    f.webroot.clear();
    f.upstreamURL.clear();
    f.http = 0;
    f.tls = 0;
  } else if (!f.destination.empty() && f.http == 0) {
    stop("Error: invalid value (0) for http port");
  }
  // Must run before the rule is stored, since a refusal ends the process. The upstream URL is
  // tested in the first call only, so the call for the TLS port passes it as empty.
  if (rule.RedirectURL.empty() && (!f.destination.empty() || !f.upstreamURL.empty())) {
    enforcePolicies(f.destination, f.http, f.upstreamURL);
    // TLS traffic goes to the destination on the --tls port.
    if (f.tls > 0) enforcePolicies(f.destination, f.tls, "");
  }
  // The document is a path inside the webroot, hence the leading slash, as in "/404.html". After a
  // redirect the webroot is empty and this check does not apply.
  if (!f.defaultDoc.empty() && !f.webroot.empty()) {
    if (!f.destination.empty() || !f.upstreamURL.empty()) {
      stop("Error: cannot use error document with rules that include upstream servers\n");
    }
    if (!f.defaultDoc.starts_with("/")) {
      stop("Error: error document should begin with / and represent a path into the webroot\n");
    }
  }

  rule.Domain = domain;
  rule.Destination = f.destination;
  rule.Port = f.http;
  rule.TLS = f.tls;
  rule.UseLetsEnc = f.letsEncrypt;
  rule.WebRoot = f.webroot;
  rule.Requires2FA = f.enable2FA;
  rule.RewriteHost = f.hostHeader;
  rule.UpstreamURL = f.upstreamURL;
  rule.InsecureUpstream = f.insecureUpstream;
  rule.DefaultDoc = f.defaultDoc;
  // The list shares rules as pointers to const, so a rule is replaced as a whole and not altered
  // in place.
  auto made = std::make_shared<const wirlet::HttpServiceRule>(std::move(rule));
  // Removing before appending keeps the new rule clear of the removal and puts it at the end of
  // the list, even when it replaces an earlier one.
  config.RemoveHttpRule(made);
  config.Https.push_back(made);
  // A failed save prints its reason and skips the success message; the list in memory has already
  // changed by then.
  if (auto st = writeConfig(); !st) {
    print(st.error().message() + "\n");
    return;
  }
  print("\nHTTP/S traffic rule added\n");
}

void httpRemove(Command& cmd, const Args&) {
  const auto& f = httpFlags();
  if (f.domain.empty()) {
    cmd.PrintUsage();
    return;
  }
  const std::string domain = unicode::toLower(f.domain);
  // Drops every rule of the domain and keeps null entries. A domain without a rule is no error,
  // and the file is written either way.
  std::erase_if(DefaultConfig().Https, [&](const HttpRule& r) { return r && r->Domain == domain; });
  if (auto st = writeConfig(); !st) print(st.error().message() + "\n");
}

void httpList(Command&, const Args&) {
  TableRecords table;
  for (const auto& r : DefaultConfig().Https) {
    if (r) table.emplace<httpRecord>(r);
  }
  table.Print();
}

// Shared by allow and drop, which differ only in the action text. The domain and network are
// required; a sequence number left out is passed on as 0.
void editHttpFwRule(Command& cmd, const std::string& action) {
  const auto& f = httpFlags();
  if (f.domain.empty() || f.network.empty()) {
    cmd.PrintUsage();
    return;
  }
  // The message for an unknown domain is built beforehand and handed over, because editFwRule does
  // the lookup.
  editFwRule(httpFwTarget(f.domain), fmt::format("Error: domain {} was not found in http traffic rules\n", f.domain),
             {.seq = f.seq, .action = action, .network = f.network});
}

void allowHttpFwRule(Command& cmd, const Args&) { editHttpFwRule(cmd, "allow"); }
void dropHttpFwRule(Command& cmd, const Args&) { editHttpFwRule(cmd, "drop"); }

void listHttpFwRules(Command&, const Args&) {
  // The lambda supplies the label under which each rule's firewall entries are listed, here its
  // domain.
  printFirewalls<httpFirewall>(DefaultConfig().Https, [](const wirlet::HttpServiceRule& r) { return r.Domain; });
}

void remHttpFwRule(Command& cmd, const Args&) {
  const auto& f = httpFlags();
  // Removal needs a clear target: --seq 2 or --all will do, but --seq 0 without --all prints the
  // usage, so leaving out the number cannot remove anything by accident.
  if (f.domain.empty() || (f.seq <= 0 && !f.all)) {
    cmd.PrintUsage();
    return;
  }
  removeFwRule(httpFwTarget(f.domain), f.seq, f.all);
}

}  // namespace

// The "tunnel" group has to exist already, because the result of the lookup is used without a
// test.
void InitHttpAddCmds() {
  auto& f = httpFlags();
  auto& http = TopLevel("tunnel")->Add("http", "Manage HTTP/S traffic rules");
  http.Add("add", "Add new domain for HTTP traffic rule")
      .Flag("--domain", f.domain, "", "domain name for new HTTP/S relay rule")
      .Flag("--destination", f.destination, "", "destination IP address or hostname")
      .PortFlag("--http", f.http, 0, "HTTP port on destination host")
      .PortFlag("--tls", f.tls, 0, "HTTPS port on destination host (transparent TLS proxy)")
      .Flag("--letsencrypt", f.letsEncrypt, false, "uses Lets Encrypt for setting up certificates")
      .Flag("--redirect", f.redirect, true, "redirect HTTP requests to HTTPS")
      .Flag("--ca", f.ca, "", "fullchain certificate authority (CA) for custom certificate")
      .Flag("--key", f.key, "", "private key for custom certificate")
      .Flag("--webroot", f.webroot, "", "serve static assets from directory path")
      .Flag("--basic-auth", f.basicAuth, false, "restrict traffic using HTTP basic-auth (prompt for credentials)")
      .Flag("--basic-auth-inline", f.basicAuthInline, "", "restrict traffic using HTTP basic-auth (user:password)")
      .Flag("--password", f.password, false, "protect website with password (session cookies)")
      .Flag("--enable2FA", f.enable2FA, false, "enable 2FA (requires password")
      .Flag("--redirect-url", f.redirectURL, "", "redirect HTTP requests to http(s)://<new-host>/<original-path>")
      .Flag("--host-header", f.hostHeader, "", "rewrite the host field in the HTTP header to a new value")
      .Flag("--upstream-url", f.upstreamURL, "", "upstream URL for destination (https://127.0.0.1:8443)")
      .Flag("--insecure-upstream", f.insecureUpstream, false, "allow insecure TLS certificate from upstream servers")
      .Flag("--default-doc", f.defaultDoc, "",
            "path to document that is loaded on 404 (static-sites only, e.g. /default.html)")
      .Flag("--oidc-client-id", f.oidc.ClientID, "", "OpenID connect client ID")
      .Flag("--oidc-client-secret", f.oidc.ClientSecret, "", "OpenID connect client secret")
      .Flag("--oidc-redirect-url", f.oidc.RedirectURL, "", "Redirect URL for OpenID connect authentication")
      .Flag("--oidc-provider-url", f.oidc.ProviderURL, "", "URL for OpenID connect provider")
      .Flag("--oidc-login-url", f.oidc.LoginURL, "", "Login URL or path for OpenID connect authentication")
      .Flag("--oidc-callback-url", f.oidc.CallbackURL, "", "Callback URL or path for OpenID connect authentication")
      .Run(initWritingCommands(httpAdd, false));
  http.Add("rm", "Remove HTTP/S traffic rule")
      .Flag("--domain", f.domain, "", "domain name to remove")
      .Run(initWritingCommands(httpRemove, false));
  // Listing changes nothing, so it is wrapped by initCommands and not by initWritingCommands like
  // the commands that edit.
  http.Add("ls", "List all HTTP/S traffic rules").Run(initCommands(httpList, false));
}

// Call this after InitHttpAddCmds, which creates the "http" command that is looked up and used
// here at once.
void InitHttpCmds() {
  auto& f = httpFlags();
  auto& firewall =
      TopLevel("tunnel")->Find({"http"})->Add("firewall", "Manage rules to restrict traffic to HTTP services");
  // Both edits take the same flags, so one loop registers them; only the name, the handler and the
  // help text for the domain differ.
  const std::pair<const char*, Handler> edits[] = {{"allow", allowHttpFwRule}, {"drop", dropHttpFwRule}};
  for (const auto& [name, handler] : edits) {
    firewall.Add(name, "Adds new firewall to be applied on traffic to HTTP service")
        .Flag("--domain", f.domain, "",
              std::string(name) == "allow" ? "domain name to apply firewall rule" : "domain name to drop firewall rule")
        .Flag("--seq", f.seq, 0, "sequenced order the rule should be applied")
        .Flag("--network", f.network, "", "network or host to apply in CIDR notation")
        .Run(initWritingCommands(handler, false));
  }
  firewall.Add("ls", "List all firewall rules for HTTP services").Run(initCommands(listHttpFwRules, false));
  firewall.Add("rm", "Remove HTTP firewall rule")
      .Flag("--domain", f.domain, "", "domain name to remove firewall rule")
      .Flag("--seq", f.seq, 0, "sequence number of rule to remove")
      .Flag("--all", f.all, false, "remove all rules associated to domain")
      .Run(initWritingCommands(remHttpFwRule, false));
}

}  // namespace qrytide::commands
