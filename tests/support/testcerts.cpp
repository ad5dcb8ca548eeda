/*
 * Builds a self-signed P-256 CA in memory and issues leaf certificates from it. Both kinds take
 * the same path: a new key, makeCert for the basic fields, addExt for the extensions, then the
 * signature, and finally platform::Certificate::adopt. Only the CA certificate is written to the
 * folder at once; leaves reach it through writeFiles.
 */
#include "support/testcerts.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qrytide::testing {

namespace {

EVP_PKEY* newP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("P-256 key generation failed");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The subject and issuer given here are what "hash" and "keyid" values are worked out from, so
  // the certificate's public key must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  // X509_add_ext stores a copy, at the end for -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by issuerKey (itself when issuer is null).
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
               std::chrono::hours validFor) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the encoded serial within 16 bytes, since a first byte such as 0xff
  // would need a zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // An offset from now in seconds: 720 hours become 2,592,000.
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(std::chrono::seconds(validFor).count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // Returned without a signature, because the callers still add extensions and sign afterwards.
  return cert;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

TestCa::TestCa(std::string commonName) {
  EVP_PKEY* key = newP256Key();
  X509* cert = makeCert(key, commonName, nullptr, key, std::chrono::hours(24 * 365));
  addExt(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves copy this identifier into their authority key identifier; without it, "keyid:always" in
  // issue would fail.
  addExt(cert, cert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the extensions too.
  X509_sign(cert, key, EVP_sha256());
  ca_ = std::make_shared<platform::Certificate>(platform::Certificate::adopt(cert, {}, key));

  std::string tmpl = (std::filesystem::temp_directory_path() / "qrytide-certs-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  caFile_ = dir_ + "/ca.pem";
  writeText(caFile_, ca_->certificatePem());
}

TestCa::~TestCa() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

platform::CertificatePtr TestCa::issue(const std::vector<std::string>& names, std::chrono::hours validFor) const {
  EVP_PKEY* key = newP256Key();
  X509* cert = makeCert(key, names.empty() ? "leaf" : names.front(), ca_->leaf(), ca_->key(), validFor);
  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  if (!san.empty()) addExt(cert, ca_->leaf(), NID_subject_alt_name, san);
  addExt(cert, ca_->leaf(), NID_basic_constraints, "critical,CA:FALSE");
  addExt(cert, ca_->leaf(), NID_key_usage, "critical,digitalSignature");
  addExt(cert, ca_->leaf(), NID_ext_key_usage, "serverAuth,clientAuth");
  addExt(cert, ca_->leaf(), NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, ca_->key(), EVP_sha256());
  return std::make_shared<platform::Certificate>(platform::Certificate::adopt(cert, {}, key));
}

TestCa::Files TestCa::writeFiles(const std::string& stem, const platform::Certificate& cert) const {
  Files f{dir_ + "/" + stem + ".cert", dir_ + "/" + stem + ".key"};
  writeText(f.certFile, cert.certificatePem());
  writeText(f.keyFile, cert.privateKeyPem());
  return f;
}

}  // namespace qrytide::testing
