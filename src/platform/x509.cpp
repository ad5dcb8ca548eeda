#include "platform/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "platform/x509_impl.h"

namespace qrytide::platform {

namespace {

std::shared_ptr<X509> ownX509(X509* x) { return {x, X509_free}; }
std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: no such file or directory", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string takeOpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    const char* reason = ERR_reason_error_string(e);
    out += reason ? reason : buf;
  }
  return out;
}

Result<Certificate> Certificate::fromPem(std::string_view certPem, std::string_view keyPem) {
  ERR_clear_error();
  Certificate c;
  auto cb = detail::readBio(certPem);
  while (X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) {
    if (!c.leaf_) c.leaf_ = ownX509(x);
    else c.chain_.push_back(ownX509(x));
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (!c.leaf_) return fail("tls: failed to find any PEM data in certificate input");
  auto kb = detail::readBio(keyPem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (!key) {
    takeOpenSslErrors();
    return fail("tls: failed to find any PEM data in key input");
  }
  c.key_ = ownKey(key);
  if (X509_check_private_key(c.leaf_.get(), key) != 1) {
    takeOpenSslErrors();
    return fail("tls: private key does not match public key");
  }
  return c;
}

Result<Certificate> Certificate::loadFiles(const std::string& certPath, const std::string& keyPath) {
  QRY_TRY(auto cert, readFile(certPath));
  QRY_TRY(auto key, readFile(keyPath));
  return fromPem(cert, key);
}

Certificate Certificate::adopt(X509* leaf, std::vector<X509*> chain, EVP_PKEY* key) {
  Certificate c;
  c.leaf_ = ownX509(leaf);
  for (X509* x : chain) c.chain_.push_back(ownX509(x));
  c.key_ = ownKey(key);
  return c;
}

std::string Certificate::certificatePem() const {
  auto b = detail::memBio();
  PEM_write_bio_X509(b.get(), leaf_.get());
  for (auto& x : chain_) PEM_write_bio_X509(b.get(), x.get());
  return detail::bioText(b.get());
}

std::string Certificate::privateKeyPem() const {
  auto b = detail::memBio();
  PEM_write_bio_PrivateKey(b.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return detail::bioText(b.get());
}

std::vector<std::string> Certificate::dnsNames() const { return detail::certificateAltNames(leaf_.get()).dns; }

std::chrono::system_clock::time_point Certificate::notAfter() const {
  return detail::fromAsn1Time(X509_get0_notAfter(leaf_.get()));
}

}  // namespace qrytide::platform
