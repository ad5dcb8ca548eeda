// Errors as values: a text, a kind that callers test by identity, and an
// optional cause printed after ": " (the wrapped form "%w").
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qrytide::platform {

// The connection errors every layer recognises without looking at text.
enum class ErrorKind : std::uint8_t {
  other,
  eof,            // "EOF": the peer ended the stream cleanly
  unexpectedEof,  // "unexpected EOF": the stream ended inside a message
  closed,         // "use of closed network connection"
  timeout,        // "i/o timeout": a deadline passed
  canceled,       // "context canceled"
};

class Error {
 public:
  // A plain error with its own text.
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other);

  // A new error with a unique identity; `is(sentinel)` finds it in any chain
  // that wraps it, whatever the surrounding texts say.
  static Error sentinel(std::string text, ErrorKind kind = ErrorKind::other);

  // "text: cause", the cause kept retrievable.
  static Error wrap(std::string text, Error cause);

  // The whole chain as it prints: "outer: inner: innermost".
  std::string message() const;
  // This link's own text, without the causes.
  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause is of the kind.
  bool is(ErrorKind kind) const;
  // True when this error or any cause has the sentinel's identity.
  bool is(const Error& sentinel) const;
  // A passed deadline anywhere in the chain reports itself as a timeout.
  bool timeout() const { return is(ErrorKind::timeout); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
  std::uint64_t identity_ = 0;
  std::shared_ptr<const Error> cause_;
};

// The shared sentinels, with the texts peers and logs expect.
const Error& EofError();            // "EOF"
const Error& UnexpectedEofError();  // "unexpected EOF"
const Error& ClosedError();         // "use of closed network connection"
const Error& TimeoutError();        // "i/o timeout"
const Error& CanceledError();       // "context canceled"

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status ok() { return {}; }

}  // namespace qrytide::platform

// Propagate a failed Result from a function (QRY_TRY) or coroutine (QRY_CO_TRY):
//   QRY_TRY(auto n, parse(text));
#define QRY_CAT_(a, b) a##b
#define QRY_CAT(a, b) QRY_CAT_(a, b)
#define QRY_TRY_IMPL_(tmp, decl, expr, ret)                                   \
  auto tmp = (expr);                                                          \
  if (!tmp) ret ::std::unexpected<::qrytide::platform::Error>(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define QRY_TRY(decl, expr) QRY_TRY_IMPL_(QRY_CAT(qry_try_, __LINE__), decl, expr, return)
#define QRY_CO_TRY(decl, expr) QRY_TRY_IMPL_(QRY_CAT(qry_try_, __LINE__), decl, expr, co_return)
// For Status results, where there is no value to bind.
#define QRY_CHECK(expr)                                                              \
  do {                                                                               \
    auto qry_chk_ = (expr);                                                          \
    if (!qry_chk_) return ::std::unexpected<::qrytide::platform::Error>(std::move(qry_chk_).error()); \
  } while (0)
#define QRY_CO_CHECK(expr)                                                           \
  do {                                                                               \
    auto qry_chk_ = (expr);                                                          \
    if (!qry_chk_) co_return ::std::unexpected<::qrytide::platform::Error>(std::move(qry_chk_).error()); \
  } while (0)
