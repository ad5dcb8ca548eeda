// The small relay types: result texts, the counting writer, the connection session.
#include "modules/relay/relay.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qrytide::relay {

// Gives relay handlers their shared plumbing: a word for a handler's outcome, a writer that counts
// what it forwards, values kept by name for a session, an argument guard and a handler list. A
// value outside the enumeration gets a fallback text.
std::string_view String(ServeResponse r) {
  switch (r) {
    case ResponseFailure: return "failure";
    case ResponseError: return "error";
    case ResponseSent: return "sent";
    case ResponseContinue: return "continue";
    case ResponseUpdated: return "updated";
  }
  return "unknown response return value";
}

WriterPtr ResponseWriter::wrap(http::ResponseWriter& w) {
  // The aliasing constructor with an empty owner: a pointer that owns nothing.
  return std::make_shared<ResponseWriter>(std::shared_ptr<http::ResponseWriter>(std::shared_ptr<void>(), &w));
}

Task<platform::Status> ResponseWriter::write(std::span<const std::byte> data) {
  auto st = co_await inner_->write(data);
  // Counts the full size of data, and only after the inner write succeeds; a failed write adds
  // nothing.
  if (st) written_ += static_cast<std::int64_t>(data.size());
  co_return st;
}

Task<platform::Result<http::Hijacked>> ResponseWriter::hijack() {
  if (!inner_->canHijack()) co_return platform::fail("underlying response writer cannot be hijacked");
  co_return co_await inner_->hijack();
}

std::any Session::GetValue(std::string_view key) const {
  const std::any* v = FindValue(key);
  return v ? *v : std::any();
}

// The pointer leads into values_, so a later SetValue for the same key changes what it shows.
const std::any* Session::FindValue(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Session::SetValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }

std::string Session::GetString(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return {};
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a stored
  // const char* reads as empty, just like a missing key.
  const auto* s = std::any_cast<std::string>(&it->second);
  return s ? *s : std::string();
}

void requireWriterAndRequest(std::string_view handler, const WriterPtr& w, const RequestPtr& r) {
  if (!w || !r) throw std::invalid_argument(fmt::format("{}: nil writer or request", handler));
}

void Chain::Add(HandlerPtr h) {
  // A null handler is dropped without an error.
  if (h) handlers_.push_back(std::move(h));
}

}  // namespace qrytide::relay
