#include "modules/api/certs.h"

#include <sys/stat.h>

#include <fmt/format.h>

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

}  // namespace

Result<std::string> extractPEMBlock(std::string_view domain, std::string_view decoded) {
  return platform::certificateBlockFor(domain, decoded,
                                       fmt::format("could not find matching certificate for domain {}", domain));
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
