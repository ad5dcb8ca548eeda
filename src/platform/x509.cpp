/*
 * Loads, writes and checks X.509 certificates through OpenSSL. A Certificate holds a leaf, its
 * chain and the private key as shared pointers that free the OpenSSL objects, filled either from
 * PEM text or from pointers handed over. Separately, the first PEM block of a text can be checked
 * against a host name and returned re-encoded. OpenSSL reports through a per-thread error queue,
 * which failure paths drain so that old entries do not show up in a later message.
 */
#include "platform/x509.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/x509_impl.h"

namespace qrytide::platform {

namespace {

// Takes over the caller's reference, so the raw pointer must not be freed elsewhere.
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

// Empties the thread's error queue, oldest entry first, joining the reasons with "; ". Callers
// that have a message of their own call it just to clear the queue. An error without a reason text
// falls back to the formatted code.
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
  // The first certificate becomes the leaf and later ones join the chain in the order read, so the
  // input must put the leaf first. The loop ends when a read returns null.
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
  // Owned before the check below, so that a mismatch frees the key as well.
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

// Takes over one reference to each pointer, which the caller must not free afterwards. Unlike
// fromPem, it does not check that the key belongs to the leaf.
Certificate Certificate::adopt(X509* leaf, std::vector<X509*> chain, EVP_PKEY* key) {
  Certificate c;
  c.leaf_ = ownX509(leaf);
  for (X509* x : chain) c.chain_.push_back(ownX509(x));
  c.key_ = ownKey(key);
  return c;
}

// Writes the leaf before the chain, the order fromPem expects, so the text can be read back into
// the same arrangement.
std::string Certificate::certificatePem() const {
  auto b = detail::memBio();
  PEM_write_bio_X509(b.get(), leaf_.get());
  for (auto& x : chain_) PEM_write_bio_X509(b.get(), x.get());
  return detail::bioText(b.get());
}

// With no cipher or password given the key is written unencrypted, so the returned text is itself
// a secret.
std::string Certificate::privateKeyPem() const {
  auto b = detail::memBio();
  PEM_write_bio_PrivateKey(b.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return detail::bioText(b.get());
}

std::vector<std::string> Certificate::dnsNames() const { return detail::certificateAltNames(leaf_.get()).dns; }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

Status verifyHost(X509* cert, std::string_view host) {
  const std::string name(host);
  unsigned char ip[16];
  // An IP literal is compared with the certificate's IP entries and not its DNS names. The name is
  // copied into a string above because these calls need a terminating null, and 16 bytes hold an
  // address of either family.
  const bool isIP = ::inet_pton(AF_INET, name.c_str(), ip) == 1 || ::inet_pton(AF_INET6, name.c_str(), ip) == 1;
  // For host names the flags leave the subject's common name out of the match and let a wildcard
  // stand only for a whole label, as in *.a.test but not w*.a.test.
  const int match = isIP ? X509_check_ip_asc(cert, name.c_str(), 0)
                         : X509_check_host(cert, name.data(), name.size(),
                                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                           nullptr);
  // Both 0 (no match) and a negative result (an error) count as a mismatch.
  if (match == 1) return ok();
  takeOpenSslErrors();
  const auto names = detail::certificateAltNames(cert).dns;
  if (names.empty()) return fail("x509: certificate is not valid for any names, but wanted to match " + name);
  return fail(fmt::format("x509: certificate is valid for {}, not {}", fmt::join(names, ", "), name));
}

}  // namespace

// Only the first PEM block is read; text around it and later blocks are left out of the result.
// noBlock is the caller's message for input without a readable block.
Result<std::string> certificateBlockFor(std::string_view host, std::string_view text, std::string noBlock) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    takeOpenSslErrors();
    return fail(std::move(noBlock));
  }
  std::unique_ptr<char, OpenSslFree> ownName(name), ownHeader(header);
  std::unique_ptr<unsigned char, OpenSslFree> ownData(data);

  // d2i_X509 moves p past what it parsed, while data stays at the start for the length check and
  // the encoding below.
  const unsigned char* p = data;
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, len), &X509_free);
  // Bytes left after the certificate are refused: if len is 900 and parsing stops at 898, the
  // block is malformed.
  if (!cert || p != data + len) {
    takeOpenSslErrors();
    return fail("x509: malformed certificate");
  }
  QRY_CHECK(verifyHost(cert.get(), host));

  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // Encodes the bytes as they were read, not the parsed certificate, so the DER comes out
  // unchanged.
  if (!out || PEM_write_bio(out.get(), name, header, data, len) <= 0) {
    return fail("could not encode certificate: " + takeOpenSslErrors());
  }
  char* encoded = nullptr;
  const long n = BIO_get_mem_data(out.get(), &encoded);
  // encoded points into the BIO's own buffer, so the text is copied out, by length, before the BIO
  // is freed.
  return std::string(encoded, static_cast<std::size_t>(n));
}

// Looks at the leaf alone; a chain certificate may expire sooner.
std::chrono::system_clock::time_point Certificate::notAfter() const {
  return detail::fromAsn1Time(X509_get0_notAfter(leaf_.get()));
}

}  // namespace qrytide::platform
