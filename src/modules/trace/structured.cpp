/*
 * Builds one-line, tab-separated log entries with an optional JSON field block and passes each to
 * a sink as a single string. A logger filters by level, formats the time, name, message and
 * fields, then calls the sink's write, which appends to a file, holds the text in memory or hands
 * it to another sink. Field values are encoded as JSON when the field is made, so the logger
 * pastes them in unchanged. A sink's mutex guards its state, and loggers derived by name share the
 * same sink.
 */
#include "modules/trace/structured.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/syserror.h"
#include "platform/timefmt.h"
#include "platform/utf8.h"

namespace qrytide::trace {
namespace {
// ISO 8601 with milliseconds and a "+hhmm" offset, "Z" in UTC.
constexpr std::string_view kEntryTimeLayout = "2006-01-02T15:04:05.000Z0700";
}  // namespace

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor of -1 makes write collect entries in kept_ until forwardTo supplies a target.
std::shared_ptr<FileSink> FileSink::keeping() { return std::make_shared<FileSink>(-1); }

platform::Result<std::shared_ptr<FileSink>> FileSink::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return platform::fail(platform::pathError("open", path, errno));
  return std::make_shared<FileSink>(fd);
}

void FileSink::write(std::string_view entry) {
  std::lock_guard lock(mutex_);
  if (forward_) {
    forward_->write(entry);
  } else if (fd_ >= 0) {
    writeFd(entry);
  } else if (kept_.size() + entry.size() <= kKeptLimit) {
    kept_ += entry;
  }
}

void FileSink::forwardTo(std::shared_ptr<FileSink> target) {
  std::lock_guard lock(mutex_);
  // The first target stays for good; later calls and null targets change nothing.
  if (forward_ || !target) return;
  // Kept text goes out before forward_ is set and under this sink's lock, so no newer entry can
  // overtake it.
  if (!kept_.empty()) target->write(kept_);
  kept_.clear();
  kept_.shrink_to_fit();
  forward_ = std::move(target);
}

// Runs under write's lock. A short write continues with the remainder: if 60 of 100 bytes are
// taken, the next pass offers the last 40. An interrupted call is retried, and any other failure
// drops the rest without a report.
void FileSink::writeFd(std::string_view entry) {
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
Field Field::duration(std::string key, platform::Duration value) {
  return string(std::move(key), value.string());
}
Field Field::time(std::string key, const platform::Time& value) {
  return string(std::move(key), value.local().format(kEntryTimeLayout));
}
Field Field::error(const platform::Error& err) { return string("error", err.message()); }

StructuredLogger::StructuredLogger(std::shared_ptr<FileSink> sink, Level minLevel,
                                   std::string name)
    : sink_(std::move(sink)), minLevel_(minLevel), name_(std::move(name)) {}

std::shared_ptr<const StructuredLogger> StructuredLogger::named(std::string_view name) const {
  // The dot appears only between two non-empty parts: "a" and "b" give "a.b", while an empty side
  // yields the other alone.
  std::string joined = name_.empty() ? std::string(name)
                       : name.empty() ? name_
                                      : name_ + "." + std::string(name);
  return std::make_shared<const StructuredLogger>(sink_, minLevel_, std::move(joined));
}

// With name "net", message "up" and an integer field n of 3, the entry is time, INFO, net, up and
// {"n": 3}, separated by tabs. A stack follows on its own lines.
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

std::string isoMillisNow() { return platform::Time::now().local().format(kEntryTimeLayout); }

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
    auto rune = platform::utf8::decode(text.substr(i));
    if (rune.valid) {
      out.append(text.substr(i, rune.width));
    } else {
      out += "\xef\xbf\xbd";
    }
    // The width must be at least 1 for a bad byte too, or the loop would not advance.
    i += rune.width;
  }
  out += '"';
  return out;
}

}  // namespace detail
}  // namespace qrytide::trace
