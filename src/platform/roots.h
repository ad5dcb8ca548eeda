// The trusted roots of a client given no CA file. A build that embeds a root
// bundle (the static build, for devices that may ship none) uses the system's
// bundle when one of the usual files exists, else its embedded copy; any other
// build leaves the roots to the TLS library's defaults. SSL_CERT_FILE, when
// set, names the bundle in every build.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"

struct x509_store_st;

namespace qrytide::platform {

struct TrustedRoots {
  std::string file;       // PEM bundle to load
  std::string_view pem;   // PEM text to load when there is no file
  bool libraryDefault() const { return file.empty() && pem.empty(); }
};

// Bundle files of the common Linux distributions, in the order they are tried.
std::span<const std::string_view> usualRootFiles();

// The PEM bundle compiled into this build ("" when it has none).
std::string_view embeddedRoots();

// The first of `usualFiles` that exists, else `embedded`; the library's
// defaults when `embedded` is empty.
TrustedRoots chooseRoots(std::span<const std::string_view> usualFiles, std::string_view embedded);

// Names the one bundle to trust, when set and not empty.
inline constexpr const char* kCertFileEnv = "SSL_CERT_FILE";

// The bundle kCertFileEnv names, else chooseRoots over this machine's files
// and this build's bundle; looked at once.
const TrustedRoots& trustedRoots();

// The store of trustedRoots(), parsed on the first call and kept for the rest
// of the process: every TLS client and HTTP client that verifies with this
// machine's roots takes a reference to this one store instead of parsing the
// bundle again. It reads files (call it off the loop); a failure is not kept,
// so a later call tries again.
Result<x509_store_st*> systemRootStore();

// Adds every certificate of a PEM text to a store; errors name the first that
// does not parse.
Status addRootsPem(x509_store_st* store, std::string_view pem);

}  // namespace qrytide::platform
