#include "modules/trace/structured.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "platform/syserror.h"

namespace qrytide::trace {

FileSink::~FileSink() { ::close(fd_); }

platform::Result<std::shared_ptr<FileSink>> FileSink::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return platform::fail(platform::pathError("open", path, errno));
  return std::make_shared<FileSink>(fd);
}

void FileSink::write(std::string_view entry) {
  std::lock_guard lock(mutex_);
  while (!entry.empty()) {
    ssize_t n = ::write(fd_, entry.data(), entry.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    entry.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::dpanic: return "DPANIC";
    case Level::panic: return "PANIC";
    case Level::fatal: return "FATAL";
  }
  return "INFO";
}

Field Field::string(std::string key, std::string_view value) {
  return {std::move(key), detail::jsonString(value)};
}
Field Field::integer(std::string key, std::int64_t value) {
  return {std::move(key), std::to_string(value)};
}
Field Field::boolean(std::string key, bool value) {
  return {std::move(key), value ? "true" : "false"};
}
Field Field::error(const platform::Error& err) { return string("error", err.message()); }

StructuredLogger::StructuredLogger(std::shared_ptr<FileSink> sink, Level minLevel,
                                   std::string name)
    : sink_(std::move(sink)), minLevel_(minLevel), name_(std::move(name)) {}

std::shared_ptr<const StructuredLogger> StructuredLogger::named(std::string_view name) const {
  std::string joined = name_.empty() ? std::string(name)
                       : name.empty() ? name_
                                      : name_ + "." + std::string(name);
  return std::make_shared<const StructuredLogger>(sink_, minLevel_, std::move(joined));
}

void StructuredLogger::log(Level level, std::string_view message, std::span<const Field> fields,
                           std::string_view stack) const {
  if (level < minLevel_ || !sink_) return;
  std::string entry = detail::isoMillisNow();
  entry += '\t';
  entry += levelName(level);
  if (!name_.empty()) {
    entry += '\t';
    entry += name_;
  }
  entry += '\t';
  entry += message;
  if (!fields.empty()) {
    entry += "\t{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) entry += ", ";
      entry += detail::jsonString(fields[i].key);
      entry += ": ";
      entry += fields[i].json;
    }
    entry += '}';
  }
  if (!stack.empty()) {
    entry += '\n';
    entry += stack;
  }
  entry += '\n';
  sink_->write(entry);
}

namespace detail {

std::string isoMillisNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::string jsonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Copy one well-formed UTF-8 sequence, or replace one bad byte.
    std::size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool good = len > 0 && c < 0xf5 && i + len <= text.size();
    for (std::size_t k = 1; good && k < len; ++k) {
      good = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (good && len == 3) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      good = !(c == 0xe0 && c1 < 0xa0) && !(c == 0xed && c1 >= 0xa0);
    }
    if (good && len == 4) {
      auto c1 = static_cast<unsigned char>(text[i + 1]);
      good = !(c == 0xf0 && c1 < 0x90) && !(c == 0xf4 && c1 >= 0x90);
    }
    if (good) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  out += '"';
  return out;
}

}  // namespace detail
}  // namespace qrytide::trace
