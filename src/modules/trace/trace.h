// Process-wide levelled logs: "trace.log" (diagnostics, gated by the level),
// "access.log" (one line per visitor stream that reaches a rule) and
// "acme.log" (the certificate manager's structured log). Every call is silent
// until Init has opened the files (acme.log entries are kept until then), and
// never reports an error to its caller.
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
}  // namespace detail

// Whether a line of that level would be written now (skip costly log-only work).
inline bool Enabled(int level) { return detail::enabled(level); }

template <class T>
void Debug(const T& value) {
  if (detail::enabled(kDebug)) detail::writeTrace("[DEBUG] ", detail::text(value));
}
template <class T>
void Info(const T& value) {
  if (detail::enabled(kInfo)) detail::writeTrace("[INFO] ", detail::text(value));
}
template <class T>
void Warn(const T& value) {
  if (detail::enabled(kWarn)) detail::writeTrace("[WARN] ", detail::text(value));
}
template <class T>
void Error(const T& value) {
  if (detail::enabled(kError)) detail::writeTrace("[ERROR] ", detail::text(value));
}

template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kDebug)) {
    detail::writeTrace("[DEBUG] ", fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kInfo)) {
    detail::writeTrace("[INFO] ", fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kWarn)) {
    detail::writeTrace("[WARN] ", fmt::format(format, std::forward<Args>(args)...));
  }
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (detail::enabled(kError)) {
    detail::writeTrace("[ERROR] ", fmt::format(format, std::forward<Args>(args)...));
  }
}

// "[address] entry" on access.log, whatever the level.
template <class T>
void Access(std::string_view address, const T& entry) {
  if (detail::accessEnabled()) detail::writeAccess(address, detail::text(entry));
}

}  // namespace qrytide::trace
