// TLS on OpenSSL with memory BIOs: records are moved between the BIOs and the
// underlying Stream by coroutines, so a read and a write can be in flight at
// once. Once a TLS 1.3 handshake is done, TlsRecords (tls_records.h) seals
// and opens the records instead, without OpenSSL's record buffers. One lock
// serialises writes to the underlying stream (handshake, write operations,
// alerts produced while reading, close_notify); only the read operation (or
// the handshake, before any) reads from it.
#include "platform/tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/roots.h"
#include "platform/sync.h"
#include "platform/tls_records.h"

namespace qrytide::platform {

namespace {

using boost::system::error_code;
using IoHandler = Stream::IoHandler;
using OpResult = std::pair<error_code, std::size_t>;

constexpr std::size_t kReadChunk = 17 * 1024;        // one full record with its overhead
constexpr std::size_t kReadChunkBusy = 512 * 1024;   // several records, once a read fills kReadChunk
constexpr int kQuietRounds = 8;                       // small reads (or writes) in a row that shrink a buffer back
constexpr std::size_t kMaxPlainPerWrite = 264 * 1024; // plaintext sealed per write operation (64 frames)

int exIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's output BIO: sealed records are appended straight to the
// stream's own buffer, from which flush() sends them, instead of passing
// through a memory BIO and a second buffer.
BIO_METHOD* sealedSink() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sealed records");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, std::size_t len, std::size_t* written) {
      auto* out = static_cast<SealedBytes*>(BIO_get_data(b));
      const auto* bytes = reinterpret_cast<const unsigned char*>(data);  // same type: one memmove
      out->insert(out->end(), bytes, bytes + len);
      *written = len;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_WPENDING:
        case BIO_CTRL_PENDING: return static_cast<long>(static_cast<SealedBytes*>(BIO_get_data(b))->size());
        default: return 0;
      }
    });
    return m;
  }();
  return method;
}

// What fill() read and OpenSSL has not taken yet: a window into inBuf_.
struct Received {
  const unsigned char* at = nullptr;
  std::size_t left = 0;
};

// OpenSSL's input BIO: it takes the received bytes where fill() read them,
// with no BIO or buffer made per read. Empty, it asks to be retried, so
// that OpenSSL reports that it wants to read.
BIO_METHOD* receivedSource() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "received records");
    BIO_meth_set_read_ex(m, [](BIO* b, char* out, std::size_t len, std::size_t* got) {
      auto* in = static_cast<Received*>(BIO_get_data(b));
      BIO_clear_retry_flags(b);
      *got = std::min(len, in->left);
      if (*got == 0) {
        BIO_set_retry_read(b);
        return 0;
      }
      std::memcpy(out, in->at, *got);
      in->at += *got;
      in->left -= *got;
      return 1;
    });
    BIO_meth_set_ctrl(m, [](BIO* b, int cmd, long, void*) -> long {
      switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_PENDING: return static_cast<long>(static_cast<Received*>(BIO_get_data(b))->left);
        default: return 0;
      }
    });
    return m;
  }();
  return method;
}

// Empties this thread's OpenSSL error queue before a call whose outcome
// SSL_get_error reads; looking costs far less than clearing every slot.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

std::vector<unsigned char> alpnWire(const std::vector<std::string>& protos) {
  std::vector<unsigned char> out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out.push_back(static_cast<unsigned char>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

std::vector<std::string> parseAlpn(const unsigned char* p, std::size_t len) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < len;) {
    std::size_t n = p[i++];
    if (i + n > len) break;
    out.emplace_back(reinterpret_cast<const char*>(p + i), n);
    i += n;
  }
  return out;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// An OpenSSL failure as an error code whose message is the library's reason.
error_code sslErrorCode() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return makeErrorCode(StreamErrc::unexpectedEof);
  return error_code(static_cast<int>(e), asio::error::get_ssl_category());
}

std::string sslReason() {
  std::string why = takeOpenSslErrors();
  return why.empty() ? "unexpected EOF" : why;
}

class TlsStreamImpl;
int onClientHello(SSL* ssl, int* alert, void*);
int onAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*);
void onKeylog(const SSL* ssl, const char* line);

SSL_CTX* baseContext(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The application traffic secrets reach the stream here, for TlsRecords.
  SSL_CTX_set_keylog_callback(ctx, onKeylog);
  return ctx;
}

SSL_CTX* serverContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = baseContext(TLS_server_method());
    SSL_CTX_set_num_tickets(c, 0);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_client_hello_cb(c, onClientHello, nullptr);
    SSL_CTX_set_alpn_select_cb(c, onAlpnSelect, nullptr);
    return c;
  }();
  return ctx;
}

// Client contexts by CA file ("" for the system roots), made once on the
// worker pool because loading roots reads files. The system roots are the
// process's one shared store; a client that verifies nothing against them
// gets a context with no roots at all.
Task<Result<std::shared_ptr<SSL_CTX>>> clientContext(std::string caFile, bool verify) {
  if (!verify && caFile.empty()) {
    static const std::shared_ptr<SSL_CTX> bare(baseContext(TLS_client_method()), SSL_CTX_free);
    co_return bare;
  }
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<SSL_CTX>> cache;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(caFile); it != cache.end()) co_return it->second;
  }
  // Named and awaited apart from co_return: g++ 12 destroys a capturing
  // temporary twice in `co_return co_await offload([x] {...})`.
  auto make = [caFile]() -> Result<std::shared_ptr<SSL_CTX>> {
    std::shared_ptr<SSL_CTX> ctx(baseContext(TLS_client_method()), SSL_CTX_free);
    ERR_clear_error();
    if (caFile.empty()) {
      QRY_TRY(X509_STORE * roots, systemRootStore());
      SSL_CTX_set1_cert_store(ctx.get(), roots);
    } else if (SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
      return fail(fmt::format("tls: loading CA file {}: {}", caFile, sslReason()));
    }
    std::lock_guard lock(mu);
    return cache.emplace(caFile, ctx).first->second;
  };
  auto made = co_await offload(std::move(make));
  co_return made;
}

class TlsStreamImpl final : public TlsStream {
 public:
  enum class Hello { none, asking, chosen, refused };

  TlsStreamImpl(StreamPtr next, SSL* ssl) : next_(std::move(next)), ssl_(ssl) {
    BIO* rbio = BIO_new(receivedSource());
    BIO_set_data(rbio, &received_);
    BIO_set_init(rbio, 1);
    BIO* wbio = BIO_new(sealedSink());
    BIO_set_data(wbio, &sealed_);
    BIO_set_init(wbio, 1);
    SSL_set_bio(ssl_, rbio, wbio);
    SSL_set_ex_data(ssl_, exIndex(), this);
    setInBuf(kReadChunk);
  }
  ~TlsStreamImpl() override { SSL_free(ssl_); }

  Task<Status> handshake();
  Task<Status> abortHandshake(Error e);
  Task<void> chooseCertificate();

  // Server side state the OpenSSL callbacks work with.
  TlsServerConfig serverConfig;
  Hello hello = Hello::none;
  std::optional<ClientHello> clientHello;
  std::string sentName;

  executor_type get_executor() override { return next_->get_executor(); }

  Status close() override {
    closed_ = true;
    return next_->close();
  }
  bool canCloseWrite() const override { return true; }
  // Sends close_notify; reading goes on until the peer ends its side.
  Status closeWrite() override {
    if (closed_) return fail(ClosedError());
    if (writeClosed_) return ok();
    writeClosed_ = true;
    if (records_) {
      records_->close(sealed_);
    } else {
      clearErrors();
      SSL_shutdown(ssl_);
      clearErrors();
    }
    spawnFlush();
    return ok();
  }

  std::string localAddress() const override { return next_->localAddress(); }
  std::string remoteAddress() const override { return next_->remoteAddress(); }
  bool peerClosed() const override { return next_->peerClosed(); }
  void setReadDeadline(Deadline t) override { next_->setReadDeadline(t); }
  void setWriteDeadline(Deadline t) override { next_->setWriteDeadline(t); }

  // The operations themselves, without a task of their own or a trip
  // through the loop when OpenSSL already holds the bytes.
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override {
    const asio::mutable_buffer b(buf.data(), buf.size());
    std::optional<OpResult> r = readRefused(b);
    while (!r && !(r = readNow(b))) {
      if (error_code ec = co_await fill()) r = OpResult{ec, 0};
    }
    if (r->first) co_return fail(toError(r->first));
    co_return r->second;
  }
  // What OpenSSL holds, and else what one read of the stream below that
  // needs no waiting brings.
  std::optional<IoOutcome> tryReadNow(asio::mutable_buffer buf) override {
    if (std::optional<OpResult> r = readRefused(buf)) return r;
    if (std::optional<OpResult> r = readNow(buf)) return r;
    if (filling_) return std::nullopt;  // a read waits for the stream below already
    std::optional<Stream::IoOutcome> got = next_->tryReadNow(fillRoom());
    if (!got) {
      // Nothing new for OpenSSL: the read that follows goes straight to
      // the stream below, without an SSL_read or a second attempt.
      drained_ = received_.left == 0;
      foundEmpty_ = true;
      return std::nullopt;
    }
    if (got->first) return OpResult{mapNext(got->first), 0};
    filled(got->second);
    return readNow(buf);
  }
  Task<std::pair<std::size_t, Status>> writeSome(std::span<const std::byte> buf) override {
    std::size_t sealed = 0;
    std::optional<OpResult> r = writeNow(asio::buffer(buf.data(), buf.size()), sealed);
    if (!r) {
      error_code ec = co_await flush();
      r = ec ? OpResult{ec, 0} : OpResult{{}, sealed};
    }
    if (r->first) co_return std::pair<std::size_t, Status>{r->second, fail(toError(r->first))};
    co_return std::pair<std::size_t, Status>{r->second, ok()};
  }

  std::string negotiatedProtocol() const override {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  std::string serverName() const override { return sentName; }
  std::string cipherSuite() const override {
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    return c == nullptr ? "" : SSL_CIPHER_standard_name(c);
  }

 protected:
  void startRead(asio::mutable_buffer buf, IoHandler h) override {
    launch(readCancel_, readOp(buf), std::move(h));
  }
  void startWrite(asio::const_buffer buf, IoHandler h) override {
    launch(writeCancel_, writeOp(buf), std::move(h));
  }

 private:
  std::shared_ptr<TlsStreamImpl> self() { return std::static_pointer_cast<TlsStreamImpl>(shared_from_this()); }

  // Runs an operation as a coroutine; the caller's cancellation reaches it
  // through this direction's own signal.
  void launch(asio::cancellation_signal& sig, Task<OpResult> op, IoHandler h) {
    auto slot = h.get_cancellation_slot();
    if (slot.is_connected()) slot.assign([s = &sig](asio::cancellation_type t) { s->emit(t); });
    asio::co_spawn(next_->get_executor(), std::move(op),
                   asio::bind_cancellation_slot(
                       sig.slot(), [self = self(), h = std::move(h)](std::exception_ptr ep, OpResult r) mutable {
                         auto s = h.get_cancellation_slot();
                         if (s.is_connected()) s.clear();
                         if (ep) r = {asio::error::fault, 0};
                         std::move(h)(r.first, r.second);
                       }));
  }

  error_code mapNext(error_code ec) const {
    if (closed_) return makeErrorCode(StreamErrc::closed);
    return ec;
  }

  // Feeds the next bytes of the underlying stream to OpenSSL. An end of the
  // stream without close_notify reads as EOF, as it does for plain TCP.
  //
  // OpenSSL asks for more only once it has taken every byte it was given, so
  // the bytes are read into inBuf_ and handed over in place, through the
  // input BIO's window over that buffer, instead of being copied into one.
  Task<error_code> fill() {
    const asio::mutable_buffer into = fillRoom();
    // readOnce spelled out: a coroutine less per fill. Right after a
    // tryReadNow that found the stream below empty, no second attempt.
    std::optional<Stream::IoOutcome> got;
    if (!std::exchange(foundEmpty_, false)) got = next_->tryReadNow(into);
    if (!got) {
      filling_ = true;
      if (next_->readsWithoutOperation()) {
        Result<std::size_t> r = co_await next_->read(std::span(static_cast<std::byte*>(into.data()), into.size()));
        got.emplace(r ? error_code{} : toErrorCode(r.error()), r ? *r : 0);
      } else {
        auto [e, m] = co_await next_->async_read_some(into, asio::as_tuple(asio::use_awaitable));
        got.emplace(e, m);
      }
      filling_ = false;
    }
    auto [ec, n] = *got;
    if (ec) co_return mapNext(ec);
    filled(n);
    co_return error_code{};
  }

  // The room for the next read of the stream below, after the bytes OpenSSL
  // has not taken yet (moved to the front, ahead of the new ones).
  asio::mutable_buffer fillRoom() {
    const std::size_t keep = received_.left;
    if (keep > 0 && received_.at != inBuf_.get()) std::memmove(inBuf_.get(), received_.at, keep);
    // A busy connection reads several records per read of the stream below;
    // once kQuietRounds reads in a row bring no more than a record again, the
    // buffer shrinks. Every byte is read before it is used: no zeroing.
    if (lastRead_ == inSize_ && inSize_ < kReadChunkBusy) {
      setInBuf(kReadChunkBusy, keep);
    } else if (quietReads_ >= kQuietRounds && inSize_ > kReadChunk && keep < kReadChunk) {
      setInBuf(kReadChunk, keep);
    }
    if (keep == inSize_) setInBuf(keep + kReadChunk, keep);
    received_ = {inBuf_.get(), keep};
    return {inBuf_.get() + keep, inSize_ - keep};
  }
  void filled(std::size_t n) {
    received_.left += n;
    lastRead_ = n;
    quietReads_ = n <= kReadChunk ? quietReads_ + 1 : 0;
  }

  // A buffer of `size` bytes for the next read; its first `keep` bytes are
  // the unread ones of the buffer before.
  void setInBuf(std::size_t size, std::size_t keep = 0) {
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(size);
    if (keep > 0) std::memcpy(buf.get(), inBuf_.get(), keep);
    inBuf_ = std::move(buf);
    inSize_ = size;
  }

  // Hands every sealed byte to the underlying stream, one writer at a time;
  // a failure sticks, since a cut record breaks the stream for good. The
  // bytes being sent move to sending_, so records sealed meanwhile append to
  // an empty sealed_ and never move the buffer a write is reading from.
  Task<error_code> flush() {
    auto lock = co_await outMu_.lock();
    if (!lock) co_return asio::error::operation_aborted;
    while (!writeErr_ && !sealed_.empty()) {
      sending_.swap(sealed_);
      for (std::size_t done = 0; done < sending_.size() && !writeErr_;) {
        // writeOnce spelled out, as fill() does readOnce.
        const asio::const_buffer rest(sending_.data() + done, sending_.size() - done);
        std::optional<Stream::IoOutcome> put = next_->tryWriteNow(rest);
        // A stream whose reads need no Asio operation (the tunnel's) writes
        // in a coroutine of its own too, cheaper than a spawned operation.
        if (!put && next_->readsWithoutOperation()) {
          auto [m, st] = co_await next_->writeSome(std::span(static_cast<const std::byte*>(rest.data()), rest.size()));
          put.emplace(st ? error_code{} : toErrorCode(st.error()), m);
        } else if (!put) {
          auto [e, m] = co_await next_->async_write_some(rest, asio::as_tuple(asio::use_awaitable));
          put.emplace(e, m);
        }
        auto [ec, w] = *put;
        if (ec) writeErr_ = mapNext(ec);
        else if (w == 0) writeErr_ = asio::error::fault;  // nothing taken: the stream is broken
        done += w;
      }
      sending_.clear();
    }
    if (writeErr_) sealed_.clear();
    co_return writeErr_;
  }

  // Output produced outside a write operation (alerts, close_notify) goes out
  // on a task of its own so that the reader never waits on the writer.
  void spawnFlush() {
    asio::co_spawn(next_->get_executor(), [self = self()]() -> Task<void> { co_await self->flush(); },
                   asio::detached);
  }

  // A read's checks before any attempt: its outcome when it cannot start.
  std::optional<OpResult> readRefused(asio::mutable_buffer buf) const {
    if (closed_) return OpResult{makeErrorCode(StreamErrc::closed), 0};
    if (buf.size() == 0) return OpResult{};
    return std::nullopt;
  }

  // One attempt with what OpenSSL has been given: the read's outcome, or
  // nullopt when it needs more bytes from the stream below.
  std::optional<OpResult> readNow(asio::mutable_buffer buf) {
    if (records_) return openRecords(buf);
    // A read that took everything OpenSSL had leaves nothing for the next
    // one until fill() brings more: it would only come back asking for it.
    if (std::exchange(drained_, false) && received_.left == 0) return std::nullopt;
    int want = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
    clearErrors();
    int n = SSL_read(ssl_, buf.data(), want);
    if (!sealed_.empty()) spawnFlush();
    if (n > 0) {
      // Records already received are read too, up to the buffer's size:
      // one read of a busy connection then brings several records. Only
      // while OpenSSL holds bytes: with none, a read would only come back
      // asking for more.
      auto* at = static_cast<unsigned char*>(buf.data());
      bool refused = false;  // an attempt that brought no data: the next read reports why
      while (n < want && (SSL_has_pending(ssl_) == 1 || received_.left > 0)) {
        int more = SSL_read(ssl_, at + n, want - n);
        if (!sealed_.empty()) spawnFlush();
        if (more <= 0) {
          refused = true;
          break;
        }
        n += more;
      }
      // Only a call that failed can have left errors behind.
      if (refused) clearErrors();
      drained_ = !refused && received_.left == 0 && SSL_has_pending(ssl_) != 1;
      return OpResult{{}, static_cast<std::size_t>(n)};
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return OpResult{asio::error::eof, 0};
    if (err != SSL_ERROR_WANT_READ) return OpResult{closed_ ? makeErrorCode(StreamErrc::closed) : sslErrorCode(), 0};
    return std::nullopt;
  }

  // read() has the same loop, so that it needs no coroutine of this one.
  Task<OpResult> readOp(asio::mutable_buffer buf) {
    std::optional<OpResult> r = readRefused(buf);
    while (!r && !(r = readNow(buf))) {
      if (error_code ec = co_await fill()) r = OpResult{ec, 0};
    }
    co_return *r;
  }

  // A write's first step: seals up to kMaxPlainPerWrite bytes of buf (their
  // count in `sealedCount`) and hands them to the stream below when it
  // takes them at once. The write's outcome, or nullopt when the sealed
  // bytes still wait for flush().
  std::optional<OpResult> writeNow(asio::const_buffer buf, std::size_t& sealedCount) {
    if (records_ && records_->failure()) return OpResult{reasonCode(records_->failure()), 0};
    if (closed_ || writeClosed_) return OpResult{makeErrorCode(StreamErrc::closed), 0};
    if (writeErr_) return OpResult{writeErr_, 0};
    if (buf.size() == 0) return OpResult{};
    if (records_) {
      const std::size_t len = std::min(buf.size(), kMaxPlainPerWrite);
      if (!records_->seal(static_cast<const unsigned char*>(buf.data()), len, sealed_)) {
        spawnFlush();  // the alert that says why, if any
        return OpResult{reasonCode(records_->failure()), 0};
      }
      sealedCount = len;
    } else {
      int len = static_cast<int>(std::min(buf.size(), kMaxPlainPerWrite));
      clearErrors();
      int n = SSL_write(ssl_, buf.data(), len);
      if (n <= 0) return OpResult{sslErrorCode(), 0};
      sealedCount = static_cast<std::size_t>(n);
    }
    giveBackOutputRoom(sealedCount);
    std::optional<error_code> sent = sendNow();
    if (!sent) return std::nullopt;
    if (*sent) return OpResult{*sent, 0};
    return OpResult{{}, sealedCount};
  }

  // A busy stream's sealed records fill buffers the size of a whole write;
  // once kQuietRounds writes in a row sealed no more than a record, that room
  // goes back (the buffer being sent only while no flush holds it).
  void giveBackOutputRoom(std::size_t plain) {
    quietWrites_ = plain <= kReadChunk ? quietWrites_ + 1 : 0;
    if (quietWrites_ < kQuietRounds) return;
    if (sealed_.capacity() > kReadChunk) sealed_.shrink_to_fit();
    if (!outMu_.locked() && sending_.capacity() > kReadChunk) SealedBytes().swap(sending_);
  }

  // flush() without waiting: while no flush holds the lock, the sealed
  // bytes go to the stream below for as long as it takes them at once. How
  // flush() would end, or nullopt when the rest must wait for it.
  std::optional<error_code> sendNow() {
    if (outMu_.locked()) return std::nullopt;
    while (!writeErr_ && !sealed_.empty()) {
      std::optional<Stream::IoOutcome> put = next_->tryWriteNow(asio::buffer(sealed_.data(), sealed_.size()));
      if (!put) return std::nullopt;
      auto [ec, w] = *put;
      if (ec) writeErr_ = mapNext(ec);
      else if (w == 0) writeErr_ = asio::error::fault;  // nothing taken: the stream is broken
      sealed_.erase(sealed_.begin(), sealed_.begin() + static_cast<std::ptrdiff_t>(std::min(w, sealed_.size())));
    }
    if (writeErr_) sealed_.clear();
    return writeErr_;
  }

  // writeSome() does the same, so that it needs no coroutine of this one.
  Task<OpResult> writeOp(asio::const_buffer buf) {
    std::size_t n = 0;
    if (auto r = writeNow(buf, n)) co_return *r;
    error_code ec = co_await flush();
    co_return ec ? OpResult{ec, 0} : OpResult{{}, n};
  }

  StreamPtr next_;
  SSL* ssl_;
  Received received_;  // read into inBuf_, not yet taken by OpenSSL
  Mutex outMu_;
  std::unique_ptr<unsigned char[]> inBuf_;
  std::size_t inSize_ = 0;
  int quietReads_ = 0;  // fills in a row that read no more than kReadChunk
  int quietWrites_ = 0;  // writes in a row that sealed no more than kReadChunk
  SealedBytes sealed_, sending_;  // records sealed and not yet sent; being sent
  std::size_t lastRead_ = 0;  // bytes the last fill read into inBuf_
  bool drained_ = false;  // the last read left OpenSSL no byte, processed or not
  bool foundEmpty_ = false;   // tryReadNow's read of the stream below found nothing
  bool filling_ = false;      // fill() waits for the stream below
  error_code writeErr_;
  asio::cancellation_signal readCancel_, writeCancel_;
  bool closed_ = false;
  bool writeClosed_ = false;
  std::optional<Error> refusal_;

 public:
  // The application traffic secrets, from the key log callback, until the
  // handshake's end hands them to TlsRecords.
  void keepSecret(bool client, std::span<const unsigned char> secret) {
    auto& to = client ? clientSecret_ : serverSecret_;
    OPENSSL_cleanse(to.data(), to.size());
    to.assign(secret.begin(), secret.end());
  }

 private:
  // Takes the records over from OpenSSL once a TLS 1.3 handshake is done.
  // OpenSSL reads record by record and has taken no byte past its last
  // handshake message (anything after it is still in received_); nothing has
  // been sealed with the application keys yet, so both counts start at zero.
  void useOwnRecords() {
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl_);
    if (SSL_version(ssl_) == TLS1_3_VERSION && suite && SSL_has_pending(ssl_) == 0) {
      const bool server = SSL_is_server(ssl_) == 1;
      records_ = TlsRecords::make(SSL_CIPHER_get_protocol_id(suite), server ? clientSecret_ : serverSecret_,
                                  server ? serverSecret_ : clientSecret_);
    }
    for (auto* secret : {&clientSecret_, &serverSecret_}) {
      OPENSSL_cleanse(secret->data(), secret->size());
      secret->clear();
      secret->shrink_to_fit();
    }
  }

  // The error of an OpenSSL reason, as OpenSSL itself reports it.
  static error_code reasonCode(int reason) {
    return error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category());
  }

  // A read's attempt with TlsRecords: the content of the whole records
  // received so far, or its end; nullopt when it needs more bytes. An
  // answer the records need (an alert, a key update) goes out at once.
  std::optional<OpResult> openRecords(asio::mutable_buffer buf) {
    std::span<const unsigned char> in(received_.at, received_.left);
    const std::size_t answered = sealed_.size();
    const std::size_t n = records_->read(in, std::span(static_cast<unsigned char*>(buf.data()), buf.size()), sealed_);
    received_ = {in.data(), in.size()};
    if (sealed_.size() != answered) spawnFlush();
    if (n > 0) return OpResult{{}, n};
    if (int reason = records_->failure()) return OpResult{reasonCode(reason), 0};
    if (records_->ended()) return OpResult{asio::error::eof, 0};
    return std::nullopt;
  }

  std::unique_ptr<TlsRecords> records_;  // set: records are sealed and opened here, not by OpenSSL
  std::vector<unsigned char> clientSecret_, serverSecret_;
};

TlsStreamImpl* streamOf(const SSL* ssl) { return static_cast<TlsStreamImpl*>(SSL_get_ex_data(ssl, exIndex())); }

// Key log lines: "<LABEL> <client random, hex> <secret, hex>". Only the two
// application traffic secrets are kept, by the stream itself.
void onKeylog(const SSL* ssl, const char* line) {
  const std::string_view text(line);
  const bool client = text.starts_with("CLIENT_TRAFFIC_SECRET_0 ");
  if (!client && !text.starts_with("SERVER_TRAFFIC_SECRET_0 ")) return;
  auto* s = streamOf(ssl);
  const std::size_t at = text.rfind(' ');
  if (!s || at == std::string_view::npos) return;
  const std::string_view hex = text.substr(at + 1);
  std::array<unsigned char, EVP_MAX_MD_SIZE> secret{};
  if (hex.size() % 2 != 0 || hex.size() / 2 > secret.size()) return;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    secret[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  s->keepSecret(client, std::span(secret.data(), hex.size() / 2));
  OPENSSL_cleanse(secret.data(), secret.size());
}

// Pauses the handshake at the ClientHello so that the certificate callback can
// run as a coroutine; the handshake resumes once it has answered.
int onClientHello(SSL* ssl, int* alert, void*) {
  auto* s = streamOf(ssl);
  switch (s->hello) {
    case TlsStreamImpl::Hello::chosen: return SSL_CLIENT_HELLO_SUCCESS;
    case TlsStreamImpl::Hello::refused: *alert = SSL_AD_INTERNAL_ERROR; return SSL_CLIENT_HELLO_ERROR;
    default: break;
  }
  ClientHello hello;
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  // server_name: list length, then entries of type, length and name.
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) && len > 5 && p[2] == 0) {
    std::size_t n = (std::size_t(p[3]) << 8) | p[4];
    if (5 + n <= len) hello.serverName.assign(reinterpret_cast<const char*>(p + 5), n);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) && len > 2) {
    std::size_t n = (std::size_t(p[0]) << 8) | p[1];
    if (2 + n <= len) hello.alpn = parseAlpn(p + 2, n);
  }
  s->clientHello = std::move(hello);
  s->hello = TlsStreamImpl::Hello::asking;
  return SSL_CLIENT_HELLO_RETRY;
}

// The first of the server's protocols that the client offers. A client that
// offers only unknown protocols is refused, except that an "h2" server lets
// an "http/1.1" client on without ALPN.
int onAlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  auto* s = streamOf(ssl);
  const auto& mine = s->serverConfig.alpn;
  if (mine.empty()) return SSL_TLSEXT_ERR_NOACK;
  bool fallback = false;
  for (const auto& p : mine) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      std::string_view offered(reinterpret_cast<const char*>(in + i + 1), n);
      if (offered == p) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      if (p == "h2" && offered == "http/1.1") fallback = true;
      i += 1 + n;
    }
  }
  return fallback ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Sends the alert the handshake left (best effort), closes the stream under
// it and fails with e.
Task<Status> TlsStreamImpl::abortHandshake(Error e) {
  error_code ignored = co_await flush();
  (void)ignored;
  next_->close();
  co_return fail(std::move(e));
}

// Asks the certificate callback, then loads its answer into the handshake.
Task<void> TlsStreamImpl::chooseCertificate() {
  clientHello->localAddress = next_->localAddress();
  clientHello->remoteAddress = next_->remoteAddress();
  Result<CertificatePtr> cert = fail("tls: no certificates configured");
  if (serverConfig.certificate) {
    Result<CertificatePtr> got = co_await serverConfig.certificate(*clientHello);
    cert = std::move(got);
  }
  if (cert && !*cert) cert = fail("tls: no certificates configured");
  if (!cert) {
    refusal_ = cert.error();
    hello = Hello::refused;
    co_return;
  }
  const Certificate& c = **cert;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& x : c.chain()) sk_X509_push(chain, x.get());
  int used = SSL_use_cert_and_key(ssl_, c.leaf(), c.key(), chain, 1);
  sk_X509_free(chain);
  if (used != 1) {
    refusal_ = Error("tls: unusable certificate: " + sslReason());
    hello = Hello::refused;
    co_return;
  }
  hello = Hello::chosen;
}

// Each step hands OpenSSL's output to the peer before reading its answer, so
// over an unbuffered pipe the two sides never wait on each other.
Task<Status> TlsStreamImpl::handshake() {
  for (;;) {
    clearErrors();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      error_code ec = co_await flush();
      if (ec) {
        next_->close();
        co_return fail(Error::wrap("tls: handshake failed", toError(ec)));
      }
      if (SSL_is_server(ssl_) && clientHello) sentName = clientHello->serverName;
      useOwnRecords();
      co_return ok();
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
      co_await chooseCertificate();
      continue;
    }
    if (err == SSL_ERROR_WANT_READ) {
      error_code ec = co_await flush();
      if (!ec) ec = co_await fill();
      if (ec) {
        Status st = co_await abortHandshake(Error::wrap("tls: handshake failed", toError(ec)));
        co_return st;
      }
      continue;
    }
    Error why("");
    long verify = SSL_get_verify_result(ssl_);
    if (refusal_) {
      why = *refusal_;
    } else if (!SSL_is_server(ssl_) && verify != X509_V_OK) {
      ERR_clear_error();
      why = Error(fmt::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
    } else {
      why = Error(fmt::format("tls: handshake failed: {}", sslReason()));
    }
    Status st = co_await abortHandshake(std::move(why));
    co_return st;
  }
}

}  // namespace

Task<Result<TlsStreamPtr>> tlsClient(StreamPtr next, TlsClientConfig config) {
  if (config.serverName.empty() && !config.insecure) {
    next->close();
    co_return fail("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto ctx = co_await clientContext(config.caFile, !config.insecure);
  if (!ctx) {
    next->close();
    co_return fail(ctx.error());
  }
  SSL* ssl = SSL_new(ctx->get());
  if (!config.cipherSuites.empty() && SSL_set_ciphersuites(ssl, config.cipherSuites.c_str()) != 1) {
    SSL_free(ssl);
    next->close();
    co_return fail(fmt::format("tls: cipher suites {}: {}", config.cipherSuites, sslReason()));
  }
  auto s = std::make_shared<TlsStreamImpl>(std::move(next), ssl);
  SSL_set_connect_state(ssl);
  bool ip = isIpLiteral(config.serverName);
  if (!config.serverName.empty() && !ip) SSL_set_tlsext_host_name(ssl, config.serverName.c_str());
  s->sentName = ip ? "" : config.serverName;
  if (!config.insecure) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), config.serverName.c_str());
    else SSL_set1_host(ssl, config.serverName.c_str());
  }
  if (auto wire = alpnWire(config.alpn); !wire.empty())
    SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size()));
  Status st = co_await s->handshake();
  QRY_CO_CHECK(st);
  co_return TlsStreamPtr(s);
}

Task<Result<TlsStreamPtr>> tlsServer(StreamPtr next, TlsServerConfig config) {
  SSL* ssl = SSL_new(serverContext());
  auto s = std::make_shared<TlsStreamImpl>(std::move(next), ssl);
  s->serverConfig = std::move(config);
  SSL_set_accept_state(ssl);
  Status st = co_await s->handshake();
  QRY_CO_CHECK(st);
  co_return TlsStreamPtr(s);
}

}  // namespace qrytide::platform

