// The record layer of an established TLS 1.3 connection, run here instead of
// inside OpenSSL: records are opened from the bytes where they were received
// straight into the reader's buffer and sealed from the writer's bytes
// straight into the bytes to be sent, with no copy through the library's own
// buffers. The TLS stream hands its connection over once the handshake is
// done (tls.cpp); everything before that stays OpenSSL's. After the
// handshake the peer may send tickets (ignored), key updates (followed, and
// answered when asked), padding and alerts.
//
//   auto records = TlsRecords::make(0x1301, readSecret, writeSecret);
//   std::size_t n = records->read(received, into, toSend);   // 0: more bytes needed, or ended
//   records->seal(data, size, toSend);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace qrytide::platform {

// Bytes to be sent, in a buffer whose growth leaves the new bytes unset:
// every byte is written (sealed) before it is sent.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using SealedBytes = std::vector<unsigned char, UninitAllocator<unsigned char>>;

inline constexpr std::size_t kMaxRecordPlain = 16384;  // content bytes of one record

class TlsRecords {
 public:
  // The layer for a TLS 1.3 suite (its two-byte number) from the two
  // application traffic secrets; null for a suite this code does not
  // protect, or secrets of the wrong size (the caller then keeps OpenSSL's).
  static std::unique_ptr<TlsRecords> make(std::uint16_t suite, std::span<const unsigned char> readSecret,
                                          std::span<const unsigned char> writeSecret);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Content of the whole records at the front of `received` (which moves
  // past them) into `out`, up to its size: a record is opened in place there
  // when the room holds its body, else through a buffer of its own. What the
  // connection must answer (alerts, key updates) is appended to `toSend`.
  // 0 when more bytes must come first, or once reading has ended (ended()).
  std::size_t read(std::span<const unsigned char>& received, std::span<unsigned char> out, SealedBytes& toSend);
  // Appends `n` bytes of application data to `toSend`, a record per
  // kMaxRecordPlain bytes; false once the connection has failed.
  bool seal(const unsigned char* data, std::size_t n, SealedBytes& toSend);
  // Appends close_notify, once; nothing is sealed after it.
  void close(SealedBytes& toSend);

  // Reading has ended: the peer's close_notify, or a failure.
  bool ended() const { return peerClosed_ || failure_ != 0; }
  // The OpenSSL reason (SSL_R_...) the connection failed with, 0 while none:
  // a fault of the peer's records (an alert told it so), or the peer's alert.
  int failure() const { return failure_; }

 private:
  struct Keys;
  TlsRecords(std::unique_ptr<Keys> read, std::unique_ptr<Keys> write);
  bool sealRecords(std::uint8_t type, const unsigned char* data, std::size_t n, SealedBytes& toSend);
  void fail(std::uint8_t alert, int reason, SealedBytes& toSend);
  // One opened record's content of a type other than application data.
  void control(std::uint8_t type, std::span<const unsigned char> content, SealedBytes& toSend);
  void handshakeMessages(std::span<const unsigned char> bytes, SealedBytes& toSend);
  std::size_t takePlain(unsigned char* out, std::size_t room);

  std::unique_ptr<Keys> read_, write_;
  std::unique_ptr<unsigned char[]> plain_;  // a record's body, while a read had no room for it
  std::size_t plainAt_ = 0, plainLeft_ = 0;
  int plainQuiet_ = 0;                    // reads in a row that did not need plain_
  std::vector<unsigned char> handshake_;  // a post-handshake message not yet whole
  bool peerClosed_ = false;
  bool closed_ = false;  // close_notify or a fatal alert sealed: nothing more goes out
  int failure_ = 0;
};

}  // namespace qrytide::platform
