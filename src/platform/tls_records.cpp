#include "platform/tls_records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace qrytide::platform {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kMaxSecret = 48;  // SHA-384's output

// HKDF-Expand-Label of TLS 1.3 for an output no longer than the hash's, which
// is all a record layer needs: one HMAC over the label.
bool expandLabel(const EVP_MD* md, std::span<const unsigned char> secret, std::string_view label, std::size_t len,
                 unsigned char* out) {
  std::array<unsigned char, 64> info{};
  std::size_t at = 0;
  info[at++] = static_cast<unsigned char>(len >> 8);
  info[at++] = static_cast<unsigned char>(len);
  info[at++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info.data() + at, "tls13 ", 6);
  at += 6;
  std::memcpy(info.data() + at, label.data(), label.size());
  at += label.size();
  info[at++] = 0;  // no context
  info[at++] = 1;  // the first (and only) block of the expansion
  std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
  unsigned int got = 0;
  if (!HMAC(md, secret.data(), static_cast<int>(secret.size()), info.data(), at, block.data(), &got) || got < len)
    return false;
  std::memcpy(out, block.data(), len);
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

}  // namespace

// One direction: its traffic secret, the AEAD context keyed from it, the
// per-record nonce base and the record count.
struct TlsRecords::Direction {
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  std::size_t keyLen = 0;
  bool encrypt = false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<unsigned char, kMaxSecret> secret{};
  std::size_t secretLen = 0;
  std::array<unsigned char, kNonceSize> iv{};
  std::uint64_t seq = 0;

  ~Direction() {
    OPENSSL_cleanse(secret.data(), secret.size());
    EVP_CIPHER_CTX_free(ctx);
  }

  // Keys the context from the current secret and starts its count over.
  bool install() {
    std::array<unsigned char, 32> key{};
    const std::span<const unsigned char> s(secret.data(), secretLen);
    bool done = ctx && expandLabel(md, s, "key", keyLen, key.data()) && expandLabel(md, s, "iv", kNonceSize, iv.data()) &&
                EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    seq = 0;
    return done;
  }
  bool update() {
    std::array<unsigned char, kMaxSecret> next{};
    if (!expandLabel(md, std::span(secret.data(), secretLen), "traffic upd", secretLen, next.data())) return false;
    secret = next;
    OPENSSL_cleanse(next.data(), next.size());
    return install();
  }
  // Starts the next record: its nonce is the base with the record's number
  // XORed into the last eight bytes. A count that would wrap is refused.
  bool begin() {
    if (seq == std::numeric_limits<std::uint64_t>::max()) return false;
    std::array<unsigned char, kNonceSize> nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[kNonceSize - 1 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
    ++seq;
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) == 1;
  }
};

std::unique_ptr<TlsRecords> TlsRecords::make(std::uint16_t suite, std::span<const unsigned char> readSecret,
                                             std::span<const unsigned char> writeSecret) {
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  std::size_t keyLen = 0;
  switch (suite) {
    case 0x1301: cipher = EVP_aes_128_gcm(), md = EVP_sha256(), keyLen = 16; break;
    case 0x1302: cipher = EVP_aes_256_gcm(), md = EVP_sha384(), keyLen = 32; break;
    case 0x1303: cipher = EVP_chacha20_poly1305(), md = EVP_sha256(), keyLen = 32; break;
    default: return nullptr;
  }
  const auto hashLen = static_cast<std::size_t>(EVP_MD_get_size(md));
  auto direction = [&](std::span<const unsigned char> secret, bool encrypt) -> std::unique_ptr<Direction> {
    if (secret.size() != hashLen || hashLen > kMaxSecret) return nullptr;
    auto d = std::make_unique<Direction>();
    d->cipher = cipher;
    d->md = md;
    d->keyLen = keyLen;
    d->encrypt = encrypt;
    std::memcpy(d->secret.data(), secret.data(), secret.size());
    d->secretLen = secret.size();
    if (!d->install()) return nullptr;
    return d;
  };
  auto read = direction(readSecret, false), write = direction(writeSecret, true);
  if (!read || !write) return nullptr;
  return std::unique_ptr<TlsRecords>(new TlsRecords(std::move(read), std::move(write)));
}

TlsRecords::TlsRecords(std::unique_ptr<Direction> read, std::unique_ptr<Direction> write)
    : read_(std::move(read)), write_(std::move(write)) {}
TlsRecords::~TlsRecords() = default;

bool TlsRecords::seal(std::uint8_t type, const unsigned char* data, std::size_t n, unsigned char* out) {
  if (n > kMaxRecordPlain || !write_->begin()) return false;
  const std::size_t body = n + 1 + kRecordTag;
  out[0] = kRecordApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<unsigned char>(body >> 8);
  out[4] = static_cast<unsigned char>(body);
  EVP_CIPHER_CTX* c = write_->ctx;
  unsigned char* at = out + kRecordHeader;
  int len = 0;
  if (EVP_EncryptUpdate(c, nullptr, &len, out, static_cast<int>(kRecordHeader)) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(c, at, &len, data, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptUpdate(c, at + n, &len, &type, 1) != 1) return false;
  if (EVP_EncryptFinal_ex(c, at + n + 1, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kRecordTag), at + n + 1) == 1;
}

std::optional<TlsRecords::Opened> TlsRecords::open(std::span<const unsigned char> record, unsigned char* out,
                                                   OpenError& why) {
  const std::size_t body = record.size() - kRecordHeader;
  if (record.size() < kRecordHeader + 1 + kRecordTag) {
    why = OpenError::badRecordMac;  // too short to hold even its content type
    return std::nullopt;
  }
  if (!read_->begin()) {
    why = OpenError::spent;
    return std::nullopt;
  }
  const std::size_t sealed = body - kRecordTag;
  const unsigned char* in = record.data() + kRecordHeader;
  EVP_CIPHER_CTX* c = read_->ctx;
  int len = 0;
  // The tag is a const input; OpenSSL's control takes it as void*.
  void* tag = const_cast<unsigned char*>(in + sealed);
  why = OpenError::badRecordMac;
  if (EVP_DecryptUpdate(c, nullptr, &len, record.data(), static_cast<int>(kRecordHeader)) != 1 ||
      EVP_DecryptUpdate(c, out, &len, in, static_cast<int>(sealed)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kRecordTag), tag) != 1 ||
      EVP_DecryptFinal_ex(c, out + sealed, &len) != 1)
    return std::nullopt;
  // The content type is the last non-zero byte; zeros after it are padding.
  std::size_t end = sealed;
  while (end > 0 && out[end - 1] == 0) --end;
  if (end == 0) {
    why = OpenError::unexpectedMessage;
    return std::nullopt;
  }
  if (end - 1 > kMaxRecordPlain) {
    why = OpenError::recordOverflow;
    return std::nullopt;
  }
  return Opened{out[end - 1], end - 1};
}

bool TlsRecords::updateRead() { return read_->update(); }
bool TlsRecords::updateWrite() { return write_->update(); }

}  // namespace qrytide::platform
