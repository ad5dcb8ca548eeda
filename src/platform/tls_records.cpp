#include "platform/tls_records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace qrytide::platform {

namespace {

constexpr std::size_t kRecordHeader = 5;
constexpr std::size_t kRecordTag = 16;
constexpr std::size_t kMaxRecordBody = kMaxRecordPlain + 256;  // protected bytes after the header
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kMaxSecret = 48;  // SHA-384's output
constexpr int kQuietReads = 8;          // reads without plain_ that give it back
constexpr std::size_t kMaxHandshakeMessage = 64 * 1024;  // after the handshake: tickets and key updates

// Record content types (the outer type of every protected record is 23).
constexpr std::uint8_t kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr std::uint8_t kNewSessionTicket = 4, kKeyUpdate = 24;
constexpr std::uint8_t kAlertWarning = 1, kAlertFatal = 2;
constexpr std::uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMac = 20, kRecordOverflow = 22,
                       kDecodeError = 50, kInternalError = 80, kUserCanceled = 90;

constexpr std::size_t sealedSize(std::size_t n) { return kRecordHeader + n + 1 + kRecordTag; }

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

// One direction's protection: its traffic secret, the AEAD context keyed
// from it, the per-record nonce base and the record count.
struct TlsRecords::Keys {
  const EVP_CIPHER* cipher = nullptr;
  const EVP_MD* md = nullptr;
  std::size_t keyLen = 0;
  bool encrypt = false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::array<unsigned char, kMaxSecret> secret{};
  std::size_t secretLen = 0;
  std::array<unsigned char, kNonceSize> iv{};
  std::uint64_t seq = 0;

  ~Keys() {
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
  // The next generation (a key update sent or received).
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

  // Seals n <= kMaxRecordPlain content bytes of a type as one record into
  // out (sealedSize(n) bytes).
  bool seal(std::uint8_t type, const unsigned char* data, std::size_t n, unsigned char* out) {
    if (n > kMaxRecordPlain || !begin()) return false;
    const std::size_t body = n + 1 + kRecordTag;
    out[0] = kApplicationData;
    out[1] = 3;
    out[2] = 3;
    out[3] = static_cast<unsigned char>(body >> 8);
    out[4] = static_cast<unsigned char>(body);
    unsigned char* at = out + kRecordHeader;
    int len = 0;
    return EVP_EncryptUpdate(ctx, nullptr, &len, out, static_cast<int>(kRecordHeader)) == 1 &&
           (n == 0 || EVP_EncryptUpdate(ctx, at, &len, data, static_cast<int>(n)) == 1) &&
           EVP_EncryptUpdate(ctx, at + n, &len, &type, 1) == 1 && EVP_EncryptFinal_ex(ctx, at + n + 1, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kRecordTag), at + n + 1) == 1;
  }

  struct Opened {
    std::uint8_t type = 0;  // the inner content type
    std::size_t size = 0;   // content bytes at the front of out
  };
  // Opens one whole record (header included, at least a tag and a byte
  // long) into out, which has room for its body less the tag; the alert
  // and OpenSSL reason of a failure otherwise.
  std::optional<Opened> open(std::span<const unsigned char> record, unsigned char* out, std::uint8_t& alert,
                             int& reason) {
    const std::size_t sealed = record.size() - kRecordHeader - kRecordTag;
    const unsigned char* in = record.data() + kRecordHeader;
    // The tag is a const input; OpenSSL's control takes it as void*.
    void* tag = const_cast<unsigned char*>(in + sealed);
    int len = 0;
    alert = kBadRecordMac;
    reason = SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC;
    if (!begin() || EVP_DecryptUpdate(ctx, nullptr, &len, record.data(), static_cast<int>(kRecordHeader)) != 1 ||
        EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(sealed)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kRecordTag), tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + sealed, &len) != 1)
      return std::nullopt;
    // The content type is the last non-zero byte; zeros after it are padding.
    std::size_t end = sealed;
    while (end > 0 && out[end - 1] == 0) --end;
    if (end == 0) {
      alert = kUnexpectedMessage;
      reason = SSL_R_UNEXPECTED_RECORD;
      return std::nullopt;
    }
    if (end - 1 > kMaxRecordPlain) {
      alert = kRecordOverflow;
      reason = SSL_R_DATA_LENGTH_TOO_LONG;
      return std::nullopt;
    }
    return Opened{out[end - 1], end - 1};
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
  auto keys = [&](std::span<const unsigned char> secret, bool encrypt) -> std::unique_ptr<Keys> {
    if (secret.size() != hashLen || hashLen > kMaxSecret) return nullptr;
    auto k = std::make_unique<Keys>();
    k->cipher = cipher;
    k->md = md;
    k->keyLen = keyLen;
    k->encrypt = encrypt;
    std::memcpy(k->secret.data(), secret.data(), secret.size());
    k->secretLen = secret.size();
    if (!k->install()) return nullptr;
    return k;
  };
  auto read = keys(readSecret, false), write = keys(writeSecret, true);
  if (!read || !write) return nullptr;
  return std::unique_ptr<TlsRecords>(new TlsRecords(std::move(read), std::move(write)));
}

TlsRecords::TlsRecords(std::unique_ptr<Keys> read, std::unique_ptr<Keys> write)
    : read_(std::move(read)), write_(std::move(write)) {}
TlsRecords::~TlsRecords() = default;

// Records of n content bytes of one type, a record per kMaxRecordPlain
// bytes, as OpenSSL splits a write.
bool TlsRecords::sealRecords(std::uint8_t type, const unsigned char* data, std::size_t n, SealedBytes& toSend) {
  const std::size_t records = n == 0 ? 1 : (n + kMaxRecordPlain - 1) / kMaxRecordPlain;
  const std::size_t start = toSend.size();
  toSend.resize(start + n + records * sealedSize(0));
  unsigned char* out = toSend.data() + start;
  for (std::size_t done = 0, i = 0; i < records; ++i) {
    const std::size_t part = std::min(kMaxRecordPlain, n - done);
    if (!write_->seal(type, data + done, part, out)) {
      toSend.resize(start);
      return false;
    }
    out += sealedSize(part);
    done += part;
  }
  return true;
}

bool TlsRecords::seal(const unsigned char* data, std::size_t n, SealedBytes& toSend) {
  if (failure_ != 0 || closed_) return false;
  if (sealRecords(kApplicationData, data, n, toSend)) return true;
  fail(kInternalError, ERR_R_INTERNAL_ERROR, toSend);
  return false;
}

void TlsRecords::close(SealedBytes& toSend) {
  if (closed_) return;
  const unsigned char alert[2] = {kAlertWarning, kCloseNotify};
  (void)sealRecords(kAlert, alert, sizeof alert, toSend);
  closed_ = true;
}

// Ends the connection: the alert goes out (best effort), and every later
// read and write fails with the reason.
void TlsRecords::fail(std::uint8_t alert, int reason, SealedBytes& toSend) {
  if (failure_ != 0) return;
  failure_ = reason;
  if (closed_) return;
  const unsigned char fatal[2] = {kAlertFatal, alert};
  (void)sealRecords(kAlert, fatal, sizeof fatal, toSend);
  closed_ = true;
}

std::size_t TlsRecords::takePlain(unsigned char* out, std::size_t room) {
  const std::size_t n = std::min(room, plainLeft_);
  if (n == 0) return 0;
  std::memcpy(out, plain_.get() + plainAt_, n);
  plainAt_ += n;
  plainLeft_ -= n;
  return n;
}

std::size_t TlsRecords::read(std::span<const unsigned char>& received, std::span<unsigned char> out,
                             SealedBytes& toSend) {
  std::size_t n = takePlain(out.data(), out.size());
  bool usedPlain = false;
  while (n < out.size() && plainLeft_ == 0 && !ended() && received.size() >= kRecordHeader) {
    const unsigned char* h = received.data();
    const std::size_t body = (std::size_t(h[3]) << 8) | h[4];
    if (h[0] != kApplicationData) {
      fail(kUnexpectedMessage, SSL_R_UNEXPECTED_RECORD, toSend);
      break;
    }
    if (body > kMaxRecordBody) {
      fail(kRecordOverflow, SSL_R_ENCRYPTED_LENGTH_TOO_LONG, toSend);
      break;
    }
    if (received.size() < kRecordHeader + body) break;
    const std::span<const unsigned char> record = received.first(kRecordHeader + body);
    received = received.subspan(record.size());
    if (body < kRecordTag + 1) {  // too short to hold even its content type
      fail(kBadRecordMac, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, toSend);
      break;
    }
    const bool inPlace = out.size() - n >= body - kRecordTag;
    if (!inPlace && !plain_) plain_ = std::make_unique_for_overwrite<unsigned char[]>(kMaxRecordBody);
    unsigned char* into = inPlace ? out.data() + n : plain_.get();
    usedPlain = usedPlain || !inPlace;
    std::uint8_t alert = 0;
    int reason = 0;
    std::optional<Keys::Opened> got = read_->open(record, into, alert, reason);
    if (!got) {
      fail(alert, reason, toSend);
      break;
    }
    if (got->type != kApplicationData) {
      control(got->type, std::span<const unsigned char>(into, got->size), toSend);
    } else if (inPlace) {
      n += got->size;
    } else {
      plainAt_ = 0;
      plainLeft_ = got->size;
      n += takePlain(out.data() + n, out.size() - n);
    }
  }
  // A read that went through plain_ keeps it for the next while records
  // keep coming; it goes back once emptied with nothing more received (the
  // connection may now go quiet), or after kQuietReads reads without it.
  plainQuiet_ = usedPlain || plainLeft_ > 0 ? 0 : plainQuiet_ + 1;
  if (plain_ && plainLeft_ == 0 && (received.empty() || plainQuiet_ >= kQuietReads)) plain_.reset();
  return n;
}

// close_notify ends the reads; user_canceled is only a warning; any other
// alert ends the connection with OpenSSL's reason for it. Handshake
// messages go on to handshakeMessages.
void TlsRecords::control(std::uint8_t type, std::span<const unsigned char> content, SealedBytes& toSend) {
  if (type == kHandshake) return handshakeMessages(content, toSend);
  if (type != kAlert) return fail(kUnexpectedMessage, SSL_R_UNEXPECTED_RECORD, toSend);
  if (content.size() != 2) return fail(kDecodeError, SSL_R_BAD_LENGTH, toSend);
  if (content[1] == kUserCanceled) return;
  if (content[1] == kCloseNotify) {
    peerClosed_ = true;
    return;
  }
  failure_ = SSL_AD_REASON_OFFSET + content[1];
  closed_ = true;  // no alert answers the peer's
}

// Messages of the handshake protocol after the handshake: tickets (not
// used: ignored) and key updates; anything else is refused.
void TlsRecords::handshakeMessages(std::span<const unsigned char> bytes, SealedBytes& toSend) {
  handshake_.insert(handshake_.end(), bytes.begin(), bytes.end());
  while (!ended() && handshake_.size() >= 4) {
    const std::size_t len = (std::size_t(handshake_[1]) << 16) | (std::size_t(handshake_[2]) << 8) | handshake_[3];
    if (len > kMaxHandshakeMessage) return fail(kUnexpectedMessage, SSL_R_EXCESSIVE_MESSAGE_SIZE, toSend);
    if (handshake_.size() < 4 + len) break;
    const std::uint8_t type = handshake_[0];
    const std::uint8_t request = len > 0 ? handshake_[4] : 0xff;
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<std::ptrdiff_t>(4 + len));
    if (type == kNewSessionTicket) continue;
    if (type != kKeyUpdate) return fail(kUnexpectedMessage, SSL_R_UNEXPECTED_MESSAGE, toSend);
    if (len != 1 || request > 1) return fail(kDecodeError, SSL_R_BAD_KEY_UPDATE, toSend);
    // A key update ends its record (the next record uses the new keys).
    if (!handshake_.empty()) return fail(kUnexpectedMessage, SSL_R_NOT_ON_RECORD_BOUNDARY, toSend);
    if (!read_->update()) return fail(kInternalError, ERR_R_INTERNAL_ERROR, toSend);
    // Asked to update ours too: the answer goes out under the old keys.
    if (request == 1 && !closed_) {
      const unsigned char answer[5] = {kKeyUpdate, 0, 0, 1, 0};
      if (!sealRecords(kHandshake, answer, sizeof answer, toSend) || !write_->update())
        return fail(kInternalError, ERR_R_INTERNAL_ERROR, toSend);
    }
  }
  if (handshake_.empty()) handshake_.shrink_to_fit();
}

}  // namespace qrytide::platform
