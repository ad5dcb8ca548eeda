// The ACME account: loaded from storage or registered (with an external
// account binding when the directory asks for one), kept as
// <storage>/acme/<IssuerKey>/account.json, 0600 in 0700 folders. The key is
// never logged.
#include <fmt/format.h>


#include "certloom/acme_impl.h"
#include "platform/base64.h"
#include "platform/files.h"

namespace qrytide::certloom {

namespace p = platform;
using namespace acme;


// Provides the account key and URL that signed requests need. ensureAccount takes them from
// account.json when the stored email matches, and otherwise has registerAccount send a newAccount
// request and save the result. A non-empty accountUrl marks the account as ready, so it is set
// last, after the key. Callers of registerAccount hold accountMu, because it suspends several
// times while replacing the shared account state. GetAccount builds on both and registers again
// when the authority no longer knows the account.
std::string AcmeIssuer::Impl::accountFile() const {
  return fmt::format("{}/acme/{}/account.json", storage.empty() ? "." : storage, issuerKey);
}

// Dereferences accountKey, so ensureAccount must have succeeded first. The thumbprint ties the
// answer to this key: replacing the key would invalidate answers already handed out.
std::string AcmeIssuer::Impl::keyAuthorization(std::string_view token) const {
  return fmt::format("{}.{}", token, accountKey->publicJwk().thumbprint());
}

// Needs both dir and accountKey to be set, which registerAccount sees to before calling. An empty
// optional means that no binding is required, while missing credentials are an error.
p::Result<std::optional<std::string>> AcmeIssuer::Impl::externalBinding() const {
  if (!dir->meta.externalAccountRequired) return std::optional<std::string>();
  auto it = settings.eab.find(directoryUrl);
  if (it == settings.eab.end() || it->second.keyId.empty() || it->second.hmacKey.empty()) {
    return p::fail(fmt::format(
        "acme: {} requires an external account binding, and no EAB key ID and HMAC key are set for it", directoryUrl));
  }
  // Trailing padding is dropped before decoding, so "YWI=" is decoded as "YWI".
  std::string_view encoded = it->second.hmacKey;
  while (!encoded.empty() && encoded.back() == '=') encoded.remove_suffix(1);
  auto secret = p::base64UrlDecode(encoded);
  if (!secret) return p::fail(fmt::format("acme: the EAB HMAC key for {} is not base64url", directoryUrl));
  // The payload is the account's public key and the signature uses the HMAC secret, which binds
  // that key to the key ID.
  QRY_TRY(auto jws, p::jose::signFlattened(p::jose::Signer::hs256(std::move(*secret)),
                                           {.kid = it->second.keyId, .url = dir->newAccount},
                                           accountKey->publicJwk().canonicalJson()));
  return std::optional<std::string>(std::move(jws));
}

p::Task<p::Status> AcmeIssuer::Impl::registerAccount(p::Deadline deadline) {
  QRY_CO_CHECK(co_await loadDirectory(deadline));
  // A key already in memory is kept, so registering again after the authority lost the account
  // leaves the thumbprint unchanged.
  if (!accountKey) {
    QRY_CO_TRY(auto key, p::jose::EcKey::generate());
    accountKey = std::move(key);
  }
  QRY_CO_TRY(auto binding, externalBinding());
  std::string payload = R"({"termsOfServiceAgreed":true)";
  if (!email.empty()) payload += R"(,"contact":[)" + json::quoteString("mailto:" + email) + "]";
  // The binding is already a JSON object and goes in unquoted; quoting it would turn it into a
  // string.
  if (binding) payload += R"(,"externalAccountBinding":)" + *binding;
  payload += "}";

  // Signed with the jwk because there is no account URL to name as kid yet.
  QRY_CO_TRY(auto reply, co_await post(dir->newAccount, std::move(payload), {.useJwk = true}, deadline));
  if (reply.problem) {
    co_return p::fail(
        p::Error::wrap(fmt::format("acme: registering an account with {}", directoryUrl), problemError(*reply.problem)));
  }
  std::string url(reply.header.get("Location"));
  if (url.empty()) co_return p::fail(fmt::format("acme: {} gave the new account no URL", dir->newAccount));
  AccountObject object;
  (void)json::decode(reply.body, object);

  StoredAccount stored{.email = email, .url = url, .key = accountKey->pem()};
  auto path = accountFile();
  auto save = [path, text = json::encodeIndent(stored)] { return p::writePrivateFile(path, text); };
  // Saved before accountUrl changes: if the first write fails, the URL stays empty and the next
  // ensureAccount tries again. The job owns its path and text, so the worker touches no issuer
  // state.
  QRY_CO_CHECK(co_await p::offload(std::move(save)));
  accountUrl = std::move(url);
  accountObject = std::move(object);
  co_return p::ok();
}

p::Task<p::Status> AcmeIssuer::Impl::ensureAccount(p::CancelToken ctx, p::Deadline deadline) {
  if (!accountUrl.empty()) co_return p::ok();
  auto lock = co_await accountMu.lock(ctx);
  if (!lock) co_return p::fail(lock.error());
  if (!accountUrl.empty()) co_return p::ok();  // registered while we waited

  auto path = accountFile();
  auto read = [path] { return p::readFileIfPresent(path); };
  QRY_CO_TRY(auto text, co_await p::offload(std::move(read)));
  if (text) {
    StoredAccount stored;
    if (auto st = json::decode(*text, stored); !st) {
      // An unreadable file ends the call instead of leading to a registration, which would
      // overwrite the stored key.
      co_return p::fail(p::Error::wrap(fmt::format("acme: reading {}", path), st.error()));
    }
    // An account made for another address is left behind: a new one gets
    // the address as its contact.
    if (stored.email == email && !stored.url.empty()) {
      QRY_CO_TRY(auto key, p::jose::EcKey::fromPem(stored.key));
      accountKey = std::move(key);
      accountUrl = std::move(stored.url);
      co_return p::ok();
    }
  }
  co_return co_await registerAccount(deadline);
}

p::Task<p::Result<AcmeAccount>> AcmeIssuer::GetAccount(p::CancelToken ctx) {
  // Keeps the shared state alive across the suspensions below, even if the issuer itself is
  // destroyed meanwhile.
  auto self = impl_;
  auto deadline = p::steadyClock().after(kAcmeIssueLimit);
  QRY_CO_CHECK(co_await self->ensureAccount(ctx, deadline));
  QRY_CO_TRY(auto reply, co_await self->post(self->accountUrl, "", {}, deadline));
  if (isProblem(reply, "accountDoesNotExist")) {
    auto lock = co_await self->accountMu.lock(ctx);
    if (!lock) co_return p::fail(lock.error());
    QRY_CO_CHECK(co_await self->registerAccount(deadline));
  } else if (reply.problem) {
    co_return p::fail(problemError(*reply.problem));
  } else if (auto st = json::decode(reply.body, self->accountObject); !st) {
    co_return p::fail(p::Error::wrap("acme: reading the account", st.error()));
  }
  const auto& object = self->accountObject;
  co_return AcmeAccount{.url = self->accountUrl, .status = object.status, .contact = object.contact};
}

}  // namespace qrytide::certloom
