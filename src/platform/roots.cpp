#include "platform/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <sys/stat.h>
#include <fmt/format.h>

#include "platform/x509.h"

#if QRYTIDE_EMBEDDED_ROOTS
#include "platform/embed.h"

namespace qrytide::platform {
// Generated from the ca-certificates bundle (cmake/static-deps.cmake).
std::span<const EmbeddedFile> embeddedRootFiles();
}  // namespace qrytide::platform
#endif

namespace qrytide::platform {

std::span<const std::string_view> usualRootFiles() {
  static constexpr std::array<std::string_view, 6> kFiles = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, OpenWrt
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/ssl/cert.pem",                                  // Alpine, BSDs
  };
  return kFiles;
}

std::string_view embeddedRoots() {
#if QRYTIDE_EMBEDDED_ROOTS
  // Stored gzipped, inflated once; a bundle that does not inflate (a broken
  // build) is no bundle.
  static const std::string pem = [] {
    auto files = embeddedRootFiles();
    if (files.empty()) return std::string();
    auto text = contents(files.front());
    return text ? std::move(*text) : std::string();
  }();
  return pem;
#else
  return {};
#endif
}

TrustedRoots chooseRoots(std::span<const std::string_view> usualFiles, std::string_view embedded) {
  if (embedded.empty()) return {};
  for (std::string_view f : usualFiles) {
    std::string path(f);
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {.file = std::move(path)};
  }
  return {.pem = embedded};
}

const TrustedRoots& trustedRoots() {
  static const TrustedRoots roots = [] {
    // The usual variable of TLS libraries names a bundle in place of all others.
    if (const char* file = std::getenv(kCertFileEnv); file && *file) return TrustedRoots{.file = file};
    return chooseRoots(usualRootFiles(), embeddedRoots());
  }();
  return roots;
}

Result<X509_STORE*> systemRootStore() {
  static std::mutex mu;
  static X509_STORE* shared = nullptr;
  std::lock_guard lock(mu);
  if (shared != nullptr) return shared;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  ERR_clear_error();
  const TrustedRoots& roots = trustedRoots();
  if (!roots.pem.empty()) {
    QRY_CHECK(addRootsPem(store.get(), roots.pem));
  } else {
    int ok = roots.file.empty() ? X509_STORE_set_default_paths(store.get())
                                : X509_STORE_load_file(store.get(), roots.file.c_str());
    if (ok != 1) {
      std::string why = takeOpenSslErrors();
      return fail(fmt::format("tls: loading CA file {}: {}", roots.file, why.empty() ? "unexpected EOF" : why));
    }
  }
  shared = store.release();
  return shared;
}

Status addRootsPem(x509_store_st* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (ok != 1) return fail("tls: adding a trusted root: " + takeOpenSslErrors());
    ++added;
  }
  // The loop ends at the end of the text (no start line left) or at a
  // certificate that does not parse.
  unsigned long e = ERR_peek_last_error();
  if (e != 0 && !(ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE)) {
    return fail(fmt::format("tls: trusted root {}: {}", added + 1, takeOpenSslErrors()));
  }
  ERR_clear_error();
  if (added == 0) return fail("tls: no trusted root in the PEM text");
  return ok();
}

}  // namespace qrytide::platform
