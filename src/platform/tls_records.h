// The record protection of an established TLS 1.3 connection, done here
// instead of inside OpenSSL: records are opened from the bytes where they were
// received and sealed straight into the bytes to be sent, with no copy through
// the library's own buffers. The TLS stream hands its connection over once the
// handshake is done (tls.cpp); everything before that stays OpenSSL's.
//
//   auto records = TlsRecords::make(0x1301, readSecret, writeSecret);
//   records->seal(kApplicationData, data, n, out);   // out: sealedSize(n) bytes
//   auto opened = records->open(record, out);        // out: openRoom(record) bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qrytide::platform {

// Record content types (the outer type of every protected record is 23).
inline constexpr std::uint8_t kRecordAlert = 21;
inline constexpr std::uint8_t kRecordHandshake = 22;
inline constexpr std::uint8_t kRecordApplicationData = 23;

inline constexpr std::size_t kRecordHeader = 5;
inline constexpr std::size_t kRecordTag = 16;
inline constexpr std::size_t kMaxRecordPlain = 16384;                 // content bytes of one record
inline constexpr std::size_t kMaxRecordBody = kMaxRecordPlain + 256;  // protected bytes after the header

class TlsRecords {
 public:
  // The two directions' protection for a TLS 1.3 suite (its two-byte
  // number) from the application traffic secrets; null for a suite this
  // code does not protect, or secrets of the wrong size (the caller then
  // keeps OpenSSL's).
  static std::unique_ptr<TlsRecords> make(std::uint16_t suite, std::span<const unsigned char> readSecret,
                                          std::span<const unsigned char> writeSecret);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Bytes on the wire of a record carrying n content bytes.
  static constexpr std::size_t sealedSize(std::size_t n) { return kRecordHeader + n + 1 + kRecordTag; }

  // Seals n <= kMaxRecordPlain bytes of content of the given type as one
  // record into out (sealedSize(n) bytes); false when the write keys are
  // spent or the library fails.
  bool seal(std::uint8_t type, const unsigned char* data, std::size_t n, unsigned char* out);

  struct Opened {
    std::uint8_t type = 0;     // the inner content type
    std::size_t size = 0;      // content bytes at the front of out
  };
  enum class OpenError { badRecordMac, recordOverflow, unexpectedMessage, spent };
  // Opens one whole record (header included; its length already checked
  // against kMaxRecordBody) into out, which has room for the record's body
  // less its tag: the content, its type and padding are written there.
  std::optional<Opened> open(std::span<const unsigned char> record, unsigned char* out, OpenError& why);

  // The next generation of one direction's keys (a KeyUpdate sent or received).
  bool updateRead();
  bool updateWrite();

 private:
  struct Direction;
  TlsRecords(std::unique_ptr<Direction> read, std::unique_ptr<Direction> write);
  std::unique_ptr<Direction> read_, write_;
};

}  // namespace qrytide::platform
