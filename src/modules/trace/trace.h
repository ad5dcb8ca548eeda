// Process-wide levelled logs: "trace.log" (diagnostics, gated by the level),
// "access.log" (one line per visitor stream that reaches a rule) and
// "acme.log" (the certificate manager's structured log). Every call is silent
// until Init has opened the files (acme.log entries are kept until then), and
// never reports an error to its caller.
//
// Values may come from outside (a request path, an upstream's error, a
// request body): each text value (a formatted argument, a lone value, an
// error's message) is written with its control characters escaped and cut
// at kMaxValue bytes, so no visitor can forge a line or fill the disk with
// one. Only the format strings' own line breaks stay; a text composed here
// with its outside parts already escaped passes whole as Raw{text}.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "modules/trace/structured.h"
#include "platform/error.h"

namespace qrytide::trace {

// Levels: a line is written when the configured level is at most its own;
// 4 and above silence trace.log.
inline constexpr int kDebug = 0;
inline constexpr int kInfo = 1;
inline constexpr int kWarn = 2;
inline constexpr int kError = 3;
inline constexpr int kDefaultLevel = kWarn;

// Stores the level, then opens access.log, trace.log and acme.log (append,
// created 0644) in the folder. Writers opened before a failure stay installed.
platform::Status Init(std::string_view folder, int level);

// The structured logger on acme.log, for the certificate manager. Before the
// first Init its entries are kept and then written at the head of the
// acme.log that Init opens.
std::shared_ptr<const StructuredLogger> AcmeLogger();

// The longest text value written; the rest is dropped with a note.
inline constexpr std::size_t kMaxValue = 8192;

// A text written as it is: for one whose outside parts are escaped already.
struct Raw {
  std::string_view text;
};

// The text with its control characters escaped ("\n", "\r", "\t",
// "\x1b"), cut after `limit` bytes with "[... N more bytes]".
std::string Escape(std::string_view text, std::size_t limit = kMaxValue);

namespace detail {
bool enabled(int level);
bool accessEnabled();
void writeTrace(std::string_view tag, std::string_view text);
void writeAccess(std::string_view address, std::string_view entry);

// A value in its default text form; an error by its message.
template <class T>
std::string text(const T& value) {
  if constexpr (std::is_same_v<T, platform::Error>) {
    return value.message();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return fmt::format("{}", value);
  }
}

// "2024/05/01 17:03:09 " in local time; the line writers' prefix.
std::string stamp();

// A format argument as written: texts and errors escaped, Raw passed as it
// is, anything else (numbers, ...) unchanged.
template <class T>
decltype(auto) loggable(const T& value) {
  if constexpr (std::is_same_v<T, Raw>) {
    return value.text;
  } else if constexpr (std::is_same_v<T, platform::Error>) {
    return Escape(value.message());
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Escape(std::string_view(value));
  } else {
    return (value);
  }
}
template <class T>
using Loggable = decltype(loggable(std::declval<const std::remove_cvref_t<T>&>()));

template <class... Args>
std::string format(fmt::format_string<Loggable<Args>...> format, const Args&... args) {
  return fmt::format(format, loggable(args)...);
}

// A lone value as written; one newline at its end is the line's own.
std::string escapeLine(std::string_view text);
template <class T>
std::string value(const T& v) {
  if constexpr (std::is_same_v<T, Raw>) {
    return std::string(v.text);
  } else {
    return escapeLine(text(v));
  }
}
}  // namespace detail

// Whether a line of that level would be written now (skip costly log-only work).
inline bool Enabled(int level) { return detail::enabled(level); }

template <class T>
void Debug(const T& value) {
  if (detail::enabled(kDebug)) detail::writeTrace("[DEBUG] ", detail::value(value));
}
template <class T>
void Info(const T& value) {
  if (detail::enabled(kInfo)) detail::writeTrace("[INFO] ", detail::value(value));
}
template <class T>
void Warn(const T& value) {
  if (detail::enabled(kWarn)) detail::writeTrace("[WARN] ", detail::value(value));
}
template <class T>
void Error(const T& value) {
  if (detail::enabled(kError)) detail::writeTrace("[ERROR] ", detail::value(value));
}

template <class... Args>
void Debugf(fmt::format_string<detail::Loggable<Args>...> format, const Args&... args) {
  if (detail::enabled(kDebug)) detail::writeTrace("[DEBUG] ", detail::format<Args...>(format, args...));
}
template <class... Args>
void Infof(fmt::format_string<detail::Loggable<Args>...> format, const Args&... args) {
  if (detail::enabled(kInfo)) detail::writeTrace("[INFO] ", detail::format<Args...>(format, args...));
}
template <class... Args>
void Warnf(fmt::format_string<detail::Loggable<Args>...> format, const Args&... args) {
  if (detail::enabled(kWarn)) detail::writeTrace("[WARN] ", detail::format<Args...>(format, args...));
}
template <class... Args>
void Errorf(fmt::format_string<detail::Loggable<Args>...> format, const Args&... args) {
  if (detail::enabled(kError)) detail::writeTrace("[ERROR] ", detail::format<Args...>(format, args...));
}

// "[address] entry" on access.log, whatever the level.
template <class T>
void Access(std::string_view address, const T& entry) {
  if (detail::accessEnabled()) detail::writeAccess(address, detail::value(entry));
}

}  // namespace qrytide::trace
