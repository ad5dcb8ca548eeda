/*
 * Turns one posted rule form into a rule and a map of messages keyed by field name. init has to
 * run first: it starts from a blank rule, reads the plain fields, the uploads and the credentials
 * of the chosen sign-in method, and takes from the stored rule what the page cannot show. validate
 * then checks the outcome and adds to the same map, so a mistake found in either step makes it
 * return false. Mistakes in the input become messages, while a failed status is reserved for
 * uploads.
 */
#include "modules/dashboard/http_editor.h"

#include "modules/dashboard/dashboard.h"
#include "modules/dashboard/rule_forms.h"
#include "modules/trace/trace.h"
#include "platform/base64.h"
#include "platform/http/form.h"
#include "platform/http/url.h"
#include "platform/unicode.h"
#include "vemo/password/password.h"

namespace qrytide::dashboard {

namespace {

namespace http = platform::http;
using platform::Status;
using platform::Task;

constexpr std::string_view kLetsEncryptOption = "lets_encrypt";
constexpr std::string_view kHelloWorld = "helloworld";

bool parses(std::string_view url) { return http::parseUrl(url).has_value(); }

}  // namespace

std::string lowerSchemeAndHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  auto authorityEnd = url.find_first_of("/?#", sep + 3);
  // The authority ends at the first slash, question mark or hash, or at the end of the text when
  // there is none.
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
  std::string_view authority = url.substr(sep + 3, authorityEnd - sep - 3);
  // The user part before "@" is a credential: kept as typed.
  auto at = authority.rfind('@');
  // The user part includes its "@", so the host starts right after it. The search for "@" runs
  // from the right, which keeps a password that itself contains one in the user part.
  std::string_view user = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  std::string_view host = authority.substr(user.size());
  return platform::unicode::toLower(url.substr(0, sep)) + "://" + std::string(user) + platform::unicode::toLower(host) +
         std::string(url.substr(authorityEnd));
}

std::string httpEditForm::value(std::string_view key) const {
  return request.form ? request.form->get(key) : std::string();
}

// A post without uploads, or without this field, leaves both outputs untouched. Otherwise the
// first file is taken twice: the raw bytes for validateEncryptionOpts to test, the base64 text for
// the rule.
Status httpEditForm::readUpload(std::string_view field, std::string& buffer, std::string& base64) {
  if (!request.multipartForm) return platform::ok();
  auto it = request.multipartForm->file.find(field);
  if (it == request.multipartForm->file.end() || it->second.empty()) return platform::ok();
  // The parser holds uploads in memory (bounded by kMaxFormMemory), so there
  // is no file to open that could fail here.
  buffer = it->second.front().content;
  trace::Infof("finished reading in file input, size: {}", buffer.size());
  base64 = platform::base64Encode(buffer);
  return platform::ok();
}

Task<Status> httpEditForm::init() {
  // Messages and rule values from an earlier run must not mix with this one.
  Errors.clear();
  https = {};
  https.Destination = platform::unicode::toLower(value("destination"));
  https.Domain = platform::unicode::toLower(value("domain"));
  https.UpstreamURL = lowerSchemeAndHost(value("upstreamURL"));
  https.WebRoot = value("webroot");
  upstream = value("upstream");
  // A port of 0 means that none was given; validateDestination and the editor page both rely on
  // that.
  https.Port = leadingInt(value("http"));
  https.TLS = leadingInt(value("tls"));
  https.Secure = true;
  https.Redirect = checked(value("redirect"));
  https.InsecureUpstream = checked(value("insecureUpstream"));
  https.RewriteHost = value("rewriteHost");
  https.Inspect = checked(value("inspect"));
  tlsOption = value("tls_option");
  // Either the TLS option or the separate checkbox turns Let's Encrypt on.
  https.UseLetsEnc = tlsOption == kLetsEncryptOption || checked(value("letsEncrypt"));

  if (auto st = readUpload("certificate", certificate, https.CA); !st) co_return st;
  if (auto st = readUpload("privateKey", privateKey, https.PrivateKey); !st) co_return st;

  // Only the chosen method is read. Because the rule starts blank, switching from password to
  // OpenID drops the stored password, and any other value leaves the rule with neither.
  authMethod = platform::unicode::toLower(value("auth_method"));
  if (authMethod == "password") {
    co_await readPassword();
  } else if (authMethod == "openid") {
    readOpenID();
  }
  readAuthPage();
  co_await readBasicAuth();

  auto firewall = parseFwRules(request);
  if (firewall) {
    https.Firewall = std::move(*firewall);
  } else {
    // A bad firewall entry does not stop init: its message makes validate fail later, together
    // with the other mistakes.
    Errors["firewall"] = firewall.error().message();
  }
  // What the form can neither show nor set stays as stored.
  if (stored_) {
    https.RedirectURL = stored_->RedirectURL;
    https.DefaultDoc = stored_->DefaultDoc;
  }
  co_return platform::ok();
}

Task<void> httpEditForm::readPassword() {
  const std::string password = value("password");
  const std::string confirm = value("confirm");
  resetPassword = value("resetPassword") == "on";
  if (!password.empty()) {
    if (password != confirm) {
      Errors["password"] = "Passwords do not match.";
    } else if (auto hash = co_await hashOnWorker(password, vemo::password::kRuleIterations); hash) {
      // The rule receives the hash, never the typed password.
      https.Password = std::move(*hash);
    } else {
      Errors["password"] = hash.error().message();
    }
  }
  // An edit with empty password fields keeps the stored password; "Reset
  // Password" drops it with its second factor.
  const bool keep = stored_ && password.empty() && confirm.empty() && !resetPassword && !stored_->Password.empty();
  if (keep) https.Password = stored_->Password;
  if (!value("twoFactor").empty()) {
    // A second factor needs a password, either a new one or the kept one. The stored one-time
    // secret goes along only with a kept password; a new password leaves it empty.
    if (!password.empty() || keep) {
      https.Requires2FA = true;
      if (keep) https.OTP = stored_->OTP;
    } else {
      Errors["password"] = "Password required to enable two-factor authentication.";
    }
  }
}

void httpEditForm::readOpenID() {
  wirlet::OpenIDConnect oidc{
      .ClientID = value("oidc_client_id"),
      .ClientSecret = value("oidc_client_secret"),
      .RedirectURL = value("oidc_redirect_url"),
      .LoginURL = value("oidc_login_url"),
      .CallbackURL = value("oidc_callback_url"),
      .ProviderURL = value("oidc_provider_url"),
  };
  // The page never shows the stored secret: an empty one keeps it.
  if (oidc.ClientSecret.empty() && stored_ && stored_->OIDC) oidc.ClientSecret = stored_->OIDC->ClientSecret;
  // Every field is tested even after a refusal, so the visitor sees all the mistakes at once. The
  // settings reach the rule only if none was refused.
  bool valid = true;
  auto refuse = [&](std::string_view field, std::string_view message) {
    Errors[std::string(field)] = std::string(message);
    valid = false;
  };
  if (oidc.ClientID.empty()) refuse("oidc_client_id", "OIDC Client ID is required.");
  if (oidc.ClientSecret.empty()) refuse("oidc_client_secret", "OIDC Client Secret is required.");
  if (oidc.ProviderURL.empty()) {
    refuse("oidc_provider_url", "OIDC Provider URL is required.");
  } else if (!parses(oidc.ProviderURL)) {
    refuse("oidc_provider_url", "OIDC Provider URL does not appear to be a valid URL.");
  }
  if (oidc.RedirectURL.empty()) {
    refuse("oidc_redirect_url", "OIDC Redirect URL is required.");
  } else if (!parses(oidc.RedirectURL)) {
    refuse("oidc_redirect_url", "OIDC Redirect URL does not appear to be a valid URL.");
  }
  // The login and callback URLs are optional and tested only when filled in.
  if (!oidc.LoginURL.empty() && !parses(oidc.LoginURL)) {
    refuse("oidc_login_url", "OIDC Login URL does not appear to be a valid URL or path.");
  }
  if (!oidc.CallbackURL.empty() && !parses(oidc.CallbackURL)) {
    refuse("oidc_callback_url", "OIDC Callback URL does not appear to be a valid URL or path.");
  }
  if (valid) https.OIDC = std::move(oidc);
}

void httpEditForm::readAuthPage() {
  const std::string logo = value("siteLogoURL");
  const std::string title = value("siteTitle");
  const std::string site = value("siteURL");
  if (!logo.empty()) https.AuthPageOpts.emplace().LogoURL = logo;
  if (!title.empty()) {
    // Creating the options again would erase the logo link stored just above, so they are created
    // only when missing.
    if (!https.AuthPageOpts) https.AuthPageOpts.emplace();
    https.AuthPageOpts->Title = title;
  }
  // The site link alone does not create the options: without a logo or title it is refused.
  if (site.empty()) return;
  if (https.AuthPageOpts) {
    https.AuthPageOpts->SiteURL = site;
  } else {
    Errors["siteURL"] = "A link back to a custom site requires a title or link to a logo.";
  }
}

Task<void> httpEditForm::readBasicAuth() {
  const std::string user = value("digestUser");
  const std::string password = value("digestPassword");
  if (!user.empty() && !password.empty()) {
    // User and password are hashed together as "user:password", so neither can be changed alone: a
    // half-filled pair is refused.
    auto hash = co_await hashOnWorker(user + ":" + password, vemo::password::kRuleIterations);
    if (hash) {
      https.BasicHTTPAuth = std::move(*hash);
    } else {
      Errors["digestPassword"] = hash.error().message();
    }
  } else if (!user.empty()) {
    Errors["digestPassword"] = "Password for HTTP Basic-Digest auth is invalid (zero-length).";
  } else if (!password.empty()) {
    Errors["digestUser"] = "Username is invalid (zero-length).";
  } else if (stored_) {
    // The page never shows the stored pair: empty fields keep it.
    https.BasicHTTPAuth = stored_->BasicHTTPAuth;
  }
}

// The results of the single checks are ignored on purpose: each failure leaves a message, and the
// map also holds those of init.
bool httpEditForm::validate() {
  if (https.Domain.empty()) {
    Errors["domain"] = "Invalid (zero-length) input for domain, please input a valid domain name.";
  }
  validateDestination();
  validateEncryptionOpts();
  return Errors.empty();
}

// The tests run from the most specific to the most general. A destination with both ports 0 fails
// first, then a malformed upstream URL, then a URL combined with a destination. With no URL, a web
// root, a single port or the hello world choice is enough.
bool httpEditForm::validateDestination() {
  const auto& h = https;
  if (!h.Destination.empty() && h.Port == 0 && h.TLS == 0) {
    Errors["destination"] = "A destination requires at least an HTTP or TLS port value.";
    return false;
  }
  if (!h.UpstreamURL.empty()) {
    if (!parses(h.UpstreamURL)) {
      Errors["upstreamURL"] = "Upstream URL does not appear valid.";
      return false;
    }
    if (!h.Destination.empty()) {
      constexpr std::string_view kBoth = "Use destination and ports, or an upstream URL, not both.";
      Errors["destination"] = kBoth;
      Errors["upstreamURL"] = kBoth;
      return false;
    }
    return true;
  }
  if (!h.Destination.empty() || !h.WebRoot.empty() || h.Port != 0 || h.TLS != 0 || upstream == kHelloWorld) return true;
  Errors["destination"] = "You need to set up an upstream destination: upstream URL, webroot, or destination and ports.";
  return false;
}

bool httpEditForm::validateEncryptionOpts() {
  // Looks at the raw uploads. Without Let's Encrypt, certificate and key must come together or not
  // at all; with it, neither may be present.
  const bool cert = !certificate.empty(), key = !privateKey.empty();
  if (!https.UseLetsEnc && cert != key) {
    Errors["certificate"] = "You must input a valid certificate and privacy key.";
    return false;
  }
  if (https.UseLetsEnc && (cert || key)) {
    Errors["letsEncrypt"] = "You can only use Let's Encrypt or custom certificates, not both.";
    return false;
  }
  return true;
}

}  // namespace qrytide::dashboard
