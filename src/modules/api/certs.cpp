#include "modules/api/certs.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <vector>

#include "platform/base64.h"
#include "platform/files.h"
#include "platform/x509.h"

namespace qrytide::api {

using platform::Result;
using platform::Status;

namespace {

constexpr mode_t kCertDirMode = 0700;
constexpr mode_t kCertFileMode = 0666;
constexpr mode_t kKeyFileMode = 0600;

// One folder name, and nothing that could lead out of "certs" or hide in a
// listing: no separators, no dot names, no control characters.
bool usableFolderName(std::string_view domain) {
  if (domain.empty() || domain == "." || domain == "..") return false;
  for (unsigned char c : domain) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard padded Base64; line breaks are skipped, as the peers' decoder
// does, so that wrapped output of a base64 tool is taken as it is.
Result<std::string> decodeBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  if (auto bytes = platform::base64Decode(compact)) return std::move(*bytes);
  std::size_t at = 0;
  while (at < compact.size() && base64Char(compact[at])) ++at;
  if (at == compact.size()) at -= compact.size() % 4;
  return platform::fail(fmt::format("illegal base64 data at input byte {}", at));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_IA5STRING* s = n->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// The certificate covers the host: a DNS name of its alternative names, a
// whole-label wildcard included, or an IP entry for an address; the subject's
// common name does not count.
Status verifyHostname(X509* cert, std::string_view domain) {
  const std::string host(domain);
  unsigned char ip[16];
  const bool isIP = ::inet_pton(AF_INET, host.c_str(), ip) == 1 || ::inet_pton(AF_INET6, host.c_str(), ip) == 1;
  const int match = isIP ? X509_check_ip_asc(cert, host.c_str(), 0)
                         : X509_check_host(cert, host.data(), host.size(),
                                           X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                           nullptr);
  if (match == 1) return platform::ok();
  platform::takeOpenSslErrors();
  const auto names = dnsNames(cert);
  if (names.empty()) return platform::fail("x509: certificate is not valid for any names, but wanted to match " + host);
  return platform::fail(fmt::format("x509: certificate is valid for {}, not {}", fmt::join(names, ", "), host));
}

}  // namespace

Result<std::string> extractPEMBlock(std::string_view domain, std::string_view decoded) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(decoded.data(), static_cast<int>(decoded.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
    platform::takeOpenSslErrors();
    return platform::fail(fmt::format("could not find matching certificate for domain {}", domain));
  }
  std::unique_ptr<char, OpenSslFree> ownName(name), ownHeader(header);
  std::unique_ptr<unsigned char, OpenSslFree> ownData(data);

  const unsigned char* p = data;
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
  if (!cert || p != data + len) {
    platform::takeOpenSslErrors();
    return platform::fail("x509: malformed certificate");
  }
  QRY_CHECK(verifyHostname(cert.get(), domain));

  // The block as it came (its type and headers), without what followed it.
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio(out.get(), name, header, data, len) <= 0) {
    return platform::fail("could not encode certificate: " + platform::takeOpenSslErrors());
  }
  char* text = nullptr;
  const long n = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(n));
}

Result<CertPaths> importCustomCerts(const std::string& dirPath, std::string_view domain, std::string_view caBase64,
                                    std::string_view keyBase64) {
  const std::string rel = fmt::format("{}/{}", kCertsFolder, domain);
  const std::string folder = dirPath + "/" + rel;
  const std::string folderFailure = fmt::format("could not make directory '{}' to store certificates\n", folder);
  if (!usableFolderName(domain)) return platform::fail(folderFailure);

  // Everything is checked before anything is written.
  QRY_TRY(auto caText, decodeBase64(caBase64));
  QRY_TRY(auto leafPem, extractPEMBlock(domain, caText));
  QRY_TRY(auto keyText, decodeBase64(keyBase64));
  QRY_CHECK(platform::Certificate::fromPem(leafPem, keyText));

  // An older folder may be more open: the key lives here.
  if (!platform::mkdirAll(folder, kCertDirMode) || ::chmod(folder.c_str(), kCertDirMode) != 0) {
    return platform::fail(folderFailure);
  }
  CertPaths paths{.ca = rel + "/ca.pem", .key = rel + "/key.pem"};
  if (auto st = platform::replaceFile(dirPath + "/" + paths.ca, leafPem, kCertFileMode); !st) {
    return platform::fail(fmt::format("failed to make copy of CA - {}\n", st.error().message()));
  }
  if (auto st = platform::replaceFile(dirPath + "/" + paths.key, keyText, kKeyFileMode); !st) {
    return platform::fail(fmt::format("failed to make copy of key - {}\n", st.error().message()));
  }
  return paths;
}

}  // namespace qrytide::api
