/*
 * Hashes a whole byte view with SHA-256 in a single OpenSSL call, keeping no state.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace qrytide::platform {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace qrytide::platform
