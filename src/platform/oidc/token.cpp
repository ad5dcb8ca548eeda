// The authorization address and the code exchange.
#include <fmt/format.h>

#include "platform/base64.h"
#include "platform/http/reply.h"
#include "platform/http/url.h"
#include "platform/json.h"
#include "platform/oidc/oidc.h"

namespace qrytide::platform::oidc {

namespace {

// The members of a token reply the exchange reads.
struct TokenReply {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  friend constexpr auto jsonFields(json::Tag<TokenReply>) {
    return json::fields(json::field("access_token", &TokenReply::access_token),
                        json::field("token_type", &TokenReply::token_type),
                        json::field("refresh_token", &TokenReply::refresh_token));
  }
};

// The text is read twice: first to tell a reply that is not an object, such as [], from one whose
// members do not decode, then to fill TokenReply. body may be moved only in the final return,
// after both passes.
Result<Token> parseToken(std::string body) {
  auto doc = json::Document::parse(body);
  if (!doc) return fail(Error::wrap("oidc: malformed token reply", doc.error()));
  if (doc->root().kind() != json::Node::Kind::object) return fail("oidc: token reply is not a JSON object");
  TokenReply reply;
  if (auto st = json::decode(body, reply); !st) return fail(Error::wrap("oidc: malformed token reply", st.error()));
  if (reply.access_token.empty()) return fail("oidc: token reply has no access_token");
  // Token is filled by position, so this order must follow its declaration.
  return Token{std::move(reply.access_token), std::move(reply.token_type), std::move(reply.refresh_token),
               std::move(body)};
}

}  // namespace

std::string authCodeUrl(const Config& config, std::string_view state,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  http::Values v;
  v.set("response_type", "code");
  v.set("client_id", config.clientId);
  if (!config.redirectUrl.empty()) v.set("redirect_uri", config.redirectUrl);
  if (!config.scopes.empty()) {
    std::string scope;
    // The blank goes in front of a scope only once something precedes it: {"openid", "email"}
    // gives "openid email".
    for (const auto& s : config.scopes) scope += (scope.empty() ? "" : " ") + s;
    v.set("scope", scope);
  }
  if (!state.empty()) v.set("state", std::string(state));
  for (const auto& [key, value] : extra) v.set(key, value);
  std::string out = config.authUrl;
  out += out.find('?') == std::string::npos ? '?' : '&';
  return out + v.encode();
}

// Parses raw afresh on each call. The first member of that name decides: if it is not text the
// result is empty, even when a later duplicate is text.
std::optional<std::string> Token::extraString(std::string_view name) const {
  auto doc = json::Document::parse(raw);
  if (!doc) return std::nullopt;
  auto root = doc->root();
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) != name) continue;
    auto m = root.member(i);
    if (m.kind() != json::Node::Kind::string) return std::nullopt;
    return std::string(m.string());
  }
  return std::nullopt;
}

TokenClient::TokenClient(Config config, std::shared_ptr<http::Client> client, std::chrono::milliseconds timeout)
    : config_(std::move(config)), client_(std::move(client)), timeout_(timeout) {}

Result<Token> TokenClient::exchange(std::string_view code) {
  http::Values form;
  form.set("grant_type", "authorization_code");
  form.set("code", std::string(code));
  if (!config_.redirectUrl.empty()) form.set("redirect_uri", config_.redirectUrl);

  auto post = [&](AuthStyle style) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = config_.tokenUrl;
    req.timeout = timeout_;
    req.header.set("Content-Type", "application/x-www-form-urlencoded");
    // Each attempt works on its own copy, so credentials added for the body style never end up in
    // the shared form.
    http::Values body = form;
    if (style == AuthStyle::header) {
      // Both parts are escaped before they are joined, so a colon inside the ID, as in "a:b",
      // becomes %3A and cannot be taken for the separator.
      req.header.set("Authorization", "Basic " + base64Encode(http::queryEscape(config_.clientId) + ":" +
                                                              http::queryEscape(config_.clientSecret)));
    } else {
      if (!config_.clientId.empty()) body.set("client_id", config_.clientId);
      if (!config_.clientSecret.empty()) body.set("client_secret", config_.clientSecret);
    }
    req.body = body.encode();
    return client_->send(req);
  };
  auto refused = [](const http::ClientResponse& r) { return r.status < 200 || r.status > 299; };

  AuthStyle style = style_.load();
  // Only an exchange that starts with no known style may send twice. Once a style is stored, a
  // refusal is reported at once, without trying the other one.
  const bool probing = style == AuthStyle::unknown;
  if (probing) style = AuthStyle::header;
  QRY_TRY(auto resp, post(style));
  if (probing && refused(resp)) {
    // The provider may want the credentials in the body instead. A transport
    // failure is not retried: a silent provider costs one time limit only.
    style = AuthStyle::body;
    QRY_TRY(auto again, post(style));
    resp = std::move(again);
  }
  // After a second attempt this judges the second reply, so with 401 and then 400 the error names
  // 400.
  if (refused(resp)) {
    return fail(fmt::format("oidc: token endpoint answered {} {}", resp.status, http::statusText(resp.status)));
  }
  QRY_TRY(auto token, parseToken(std::move(resp.body)));
  // Stored only after the token has parsed: a 200 with an unusable body leaves the style unknown,
  // and the next exchange probes again. Exchanges running at the same time may each probe, as the
  // style is loaded once at the start.
  if (probing) style_.store(style);
  return token;
}

}  // namespace qrytide::platform::oidc
