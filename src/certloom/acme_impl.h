// Inside the ACME issuer: the authority's JSON objects, the signed-request
// client with its nonce pool, the account and the pending challenge answers.
// Used by src/certloom/acme_*.cpp only. Everything here lives on the loop.
#pragma once

#include <map>
#include <optional>
#include <cctype>
#include <string>
#include <vector>

#include "certloom/acme.h"
#include "platform/clock.h"
#include "platform/http/client.h"
#include "platform/jose/jose.h"
#include "platform/json.h"
#include "platform/sync.h"

namespace qrytide::certloom::acme {

namespace p = platform;
namespace json = platform::json;

// ---------------------------------------------------------------- wire objects

struct Problem {
  std::string type;
  std::string detail;
  int status = 0;
  friend constexpr auto jsonFields(json::Tag<Problem>) {
    return json::fields(json::field("type", &Problem::type), json::field("detail", &Problem::detail),
                        json::field("status", &Problem::status));
  }
};

struct DirectoryMeta {
  std::string termsOfService;
  bool externalAccountRequired = false;
  friend constexpr auto jsonFields(json::Tag<DirectoryMeta>) {
    return json::fields(json::field("termsOfService", &DirectoryMeta::termsOfService),
                        json::field("externalAccountRequired", &DirectoryMeta::externalAccountRequired));
  }
};

struct Directory {
  std::string newNonce, newAccount, newOrder, revokeCert, renewalInfo;
  DirectoryMeta meta;
  friend constexpr auto jsonFields(json::Tag<Directory>) {
    return json::fields(json::field("newNonce", &Directory::newNonce), json::field("newAccount", &Directory::newAccount),
                        json::field("newOrder", &Directory::newOrder),
                        json::field("revokeCert", &Directory::revokeCert),
                        json::field("renewalInfo", &Directory::renewalInfo), json::field("meta", &Directory::meta));
  }
};

struct Identifier {
  std::string type;
  std::string value;
  friend constexpr auto jsonFields(json::Tag<Identifier>) {
    return json::fields(json::field("type", &Identifier::type), json::field("value", &Identifier::value));
  }
};

struct Order {
  std::string status;
  std::vector<Identifier> identifiers;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
  std::optional<Problem> error;
  friend constexpr auto jsonFields(json::Tag<Order>) {
    return json::fields(json::field("status", &Order::status), json::field("identifiers", &Order::identifiers),
                        json::field("authorizations", &Order::authorizations),
                        json::field("finalize", &Order::finalize), json::field("certificate", &Order::certificate),
                        json::field("error", &Order::error));
  }
};

struct Challenge {
  std::string type;
  std::string url;
  std::string status;
  std::string token;
  std::optional<Problem> error;
  friend constexpr auto jsonFields(json::Tag<Challenge>) {
    return json::fields(json::field("type", &Challenge::type), json::field("url", &Challenge::url),
                        json::field("status", &Challenge::status), json::field("token", &Challenge::token),
                        json::field("error", &Challenge::error));
  }
};

struct Authorization {
  Identifier identifier;
  std::string status;
  std::vector<Challenge> challenges;
  bool wildcard = false;
  friend constexpr auto jsonFields(json::Tag<Authorization>) {
    return json::fields(json::field("identifier", &Authorization::identifier),
                        json::field("status", &Authorization::status),
                        json::field("challenges", &Authorization::challenges),
                        json::field("wildcard", &Authorization::wildcard));
  }
};

struct AccountObject {
  std::string status;
  std::vector<std::string> contact;
  friend constexpr auto jsonFields(json::Tag<AccountObject>) {
    return json::fields(json::field("status", &AccountObject::status), json::field("contact", &AccountObject::contact));
  }
};

// What the issuer keeps of its account on disk.
struct StoredAccount {
  std::string email;
  std::string url;
  std::string key;  // PKCS#8 PEM of the account key
  friend constexpr auto jsonFields(json::Tag<StoredAccount>) {
    return json::fields(json::field("email", &StoredAccount::email), json::field("url", &StoredAccount::url),
                        json::field("key", &StoredAccount::key));
  }
};

// "<type>: <detail>" of a problem document.
p::Error problemError(const Problem& problem);

// Compact JSON text without the codec's final newline.
template <class T>
std::string encodeCompact(const T& v) {
  std::string s = json::encode(v);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// ---------------------------------------------------------------- challenges

// Key authorizations and TLS-ALPN-01 certificates the authority may ask for
// now. Entries are added just before a challenge is answered and go when its
// authorization ends.
struct PendingAnswers {
  // host -> token -> key authorization
  std::map<std::string, std::map<std::string, std::string>> http;
  // host -> challenge certificate
  std::map<std::string, p::CertificatePtr> tlsAlpn;
};

// The self-signed TLS-ALPN-01 certificate for the name: a new P-256 key, the
// name as its only DNS name and the critical acmeIdentifier extension holding
// SHA-256 of the key authorization.
p::Result<p::CertificatePtr> tlsAlpnCertificate(const std::string& name, std::string_view keyAuthorization);

// The host of a Host header (or SNI name) without its port, lower-cased.
std::string lowerHost(std::string_view hostHeader);

// ---------------------------------------------------------------- the client

// One reply of the authority.
struct Reply {
  int status = 0;
  p::http::Header header;
  std::string body;
  std::optional<Problem> problem;  // a problem document (error status)
};

// Whether the reply is the problem "urn:ietf:params:acme:error:<name>".
bool isProblem(const Reply& reply, std::string_view name);

// What a request is signed as: the account key with its "jwk" (new
// accounts) or with the account URL as "kid".
struct Signing {
  bool useJwk = false;
};

}  // namespace qrytide::certloom::acme

namespace qrytide::certloom {

// ASCII lower case, as names and ACME fields are compared.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct AcmeIssuer::Impl : std::enable_shared_from_this<AcmeIssuer::Impl> {
  Impl(AcmeSettings settings, std::string directory, std::string storage, std::string email);

  AcmeSettings settings;
  std::string directoryUrl;
  std::string storage;
  std::string email;
  std::string issuerKey;
  std::shared_ptr<platform::http::Client> client;

  std::optional<acme::Directory> dir;
  std::vector<std::string> nonces;
  // The account: key always set once loaded or made; url empty until registered.
  std::optional<platform::jose::EcKey> accountKey;
  std::string accountUrl;
  acme::AccountObject accountObject;
  platform::Mutex accountMu;  // one registration at a time
  acme::PendingAnswers answers;

  // ---- acme_client.cpp
  // One exchange, ending no later than the deadline; records its nonce.
  platform::Task<platform::Result<acme::Reply>> send(platform::http::ClientRequest req, platform::Deadline deadline);
  platform::Task<platform::Status> loadDirectory(platform::Deadline deadline);
  platform::Task<platform::Result<std::string>> takeNonce(platform::Deadline deadline);
  // A signed POST (payload "" is POST-as-GET), retried with a fresh nonce on
  // badNonce. Problem replies come back as replies, not errors.
  platform::Task<platform::Result<acme::Reply>> post(std::string url, std::string payload, acme::Signing signing,
                                                     platform::Deadline deadline, std::string accept = {});
  // post() as the account: registers it first when needed and again when the
  // authority no longer knows it; a problem becomes the error.
  platform::Task<platform::Result<acme::Reply>> postAsAccount(platform::CancelToken ctx, std::string url,
                                                              std::string payload, platform::Deadline deadline,
                                                              std::string accept = {});

  // ---- acme_account.cpp
  std::string accountFile() const;
  // Loads the stored account or registers a new one.
  platform::Task<platform::Status> ensureAccount(platform::CancelToken ctx, platform::Deadline deadline);
  platform::Task<platform::Status> registerAccount(platform::Deadline deadline);
  // The external account binding JWS of newAccount, or none when the
  // directory needs none; an error when it needs one and we have none.
  platform::Result<std::optional<std::string>> externalBinding() const;
  std::string keyAuthorization(std::string_view token) const;

  // ---- acme_order.cpp
  platform::Task<platform::Result<IssuedCertificate>> issue(platform::CancelToken ctx, platform::CertificateRequest csr);
  platform::Task<platform::Status> authorize(platform::CancelToken ctx, std::string url, platform::Deadline deadline);
};

}  // namespace qrytide::certloom
