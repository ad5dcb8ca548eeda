/*
 * Builds errors as chains of links and walks those chains to print or test them. Each link has its
 * own text and kind and shares an immutable cause, so copying an error does not copy its causes. A
 * sentinel also carries a number that its copies keep, which is how it is recognised after being
 * wrapped.
 */
#include "platform/error.h"

#include <atomic>

namespace qrytide::platform {

namespace {
std::uint64_t nextIdentity() {
  static std::atomic<std::uint64_t> counter{0};
  // Counts from 1, which leaves 0 to mean "no identity".
  return ++counter;
}

Error makeSentinel(const char* text, ErrorKind kind) { return Error::sentinel(text, kind); }
}  // namespace

Error::Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}

Error Error::sentinel(std::string text, ErrorKind kind) {
  Error e(std::move(text), kind);
  e.identity_ = nextIdentity();
  return e;
}

Error Error::wrap(std::string text, Error cause) {
  Error e(std::move(text), ErrorKind::other);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::message() const {
  std::string out = text_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    // An empty text adds no separator: "", then "EOF", prints as "EOF".
    if (!out.empty() && !c->text_.empty()) out += ": ";
    out += c->text_;
  }
  return out;
}

bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::is(const Error& sentinel) const {
  // Plain errors all have identity 0 and would otherwise match one another.
  if (sentinel.identity_ == 0) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

const Error& EofError() {
  static const Error e = makeSentinel("EOF", ErrorKind::eof);
  return e;
}
const Error& UnexpectedEofError() {
  static const Error e = makeSentinel("unexpected EOF", ErrorKind::unexpectedEof);
  return e;
}
const Error& ClosedError() {
  static const Error e = makeSentinel("use of closed network connection", ErrorKind::closed);
  return e;
}
const Error& TimeoutError() {
  static const Error e = makeSentinel("i/o timeout", ErrorKind::timeout);
  return e;
}
const Error& CanceledError() {
  static const Error e = makeSentinel("context canceled", ErrorKind::canceled);
  return e;
}

}  // namespace qrytide::platform
