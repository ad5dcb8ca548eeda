// The store of user-supplied certificates: an HTTP rule that brings its own
// certificate and key (both Base64 of PEM text) has them kept in
// certs/<domain>/ca.pem and certs/<domain>/key.pem of the configuration
// folder, and the rule then names those two files by their relative paths.
//
//   auto paths = importCustomCerts(config.DirPath, "web.example", rule.CA, rule.PrivateKey);
//   if (paths) { rule.CA = paths->ca; rule.PrivateKey = paths->key; }
//
// Blocking: run on the worker pool when called from the loop.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::api {

inline constexpr std::string_view kCertsFolder = "certs";

struct CertPaths {
  std::string ca;   // "certs/<domain>/ca.pem"
  std::string key;  // "certs/<domain>/key.pem"
};

// Checks everything before a file is touched: the domain must be usable as
// one folder name, both texts must be standard padded Base64, the first PEM
// block of the certificate must be an X.509 certificate valid for the domain,
// and the key must parse and belong to it. Then writes the leaf alone to
// ca.pem and the key as supplied to key.pem (0600), each through a temporary
// file, in a folder of mode 0700, so that a refused upload leaves a pair
// stored before as it was. Error texts end in a line break where the stored
// files are concerned, as the callers print them.
platform::Result<CertPaths> importCustomCerts(const std::string& dirPath, std::string_view domain,
                                              std::string_view caBase64, std::string_view keyBase64);

// The first PEM block of the decoded certificate text, encoded again, once it
// parses as an X.509 certificate valid for the domain (wildcards included);
// the blocks after it (a chain) are dropped. "could not find matching
// certificate for domain <domain>" without any block.
platform::Result<std::string> extractPEMBlock(std::string_view domain, std::string_view decoded);

}  // namespace qrytide::api
