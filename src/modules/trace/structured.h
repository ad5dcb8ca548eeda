// The structured, levelled logger behind acme.log, in its console form:
//   time \t LEVEL \t [name \t] message [\t {"key": value, ...}] [\n stack] \n
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace qrytide::trace {

// An append-only file that writes each entry with one write call under its
// own lock, so entries from concurrent tasks never interleave. Write failures
// are ignored.
class FileSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink();
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  // Opens (creating with mode 0644) a file for appending.
  static platform::Result<std::shared_ptr<FileSink>> open(const std::string& path);
  // A sink with no file yet: it keeps entries in memory (up to kKeptLimit
  // bytes; later ones are dropped) until forwardTo names their file.
  static std::shared_ptr<FileSink> keeping();
  static constexpr std::size_t kKeptLimit = 256 * 1024;

  void write(std::string_view entry);
  // Writes the kept entries to `target`, then passes every later entry on to
  // it. Only the first call counts.
  void forwardTo(std::shared_ptr<FileSink> target);

 private:
  void writeFd(std::string_view entry);

  int fd_;
  std::mutex mutex_;
  std::string kept_;
  std::shared_ptr<FileSink> forward_;
};

enum class Level : std::int8_t { debug = -1, info, warn, error, dpanic, panic, fatal };
std::string_view levelName(Level level);  // "DEBUG", "INFO", ...

// One field: its key and its value already written as JSON.
struct Field {
  std::string key;
  std::string json;

  static Field string(std::string key, std::string_view value);
  static Field integer(std::string key, std::int64_t value);
  static Field boolean(std::string key, bool value);
  static Field duration(std::string key, platform::Duration value);  // "1.5s"
  static Field time(std::string key, const platform::Time& value);    // as the entry's time
  static Field error(const platform::Error& err);  // key "error"
};

class StructuredLogger {
 public:
  // Entries below minLevel are dropped.
  StructuredLogger(std::shared_ptr<FileSink> sink, Level minLevel, std::string name = {});

  // A logger with the name appended (dot-joined to this one's).
  std::shared_ptr<const StructuredLogger> named(std::string_view name) const;

  void log(Level level, std::string_view message, std::span<const Field> fields = {},
           std::string_view stack = {}) const;
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::debug, message, fields);
  }
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::info, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::warn, message, fields);
  }
  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::error, message, fields);
  }

 private:
  std::shared_ptr<FileSink> sink_;
  Level minLevel_;
  std::string name_;
};

namespace detail {
// The entry's time: local ISO 8601 with milliseconds and a "+hhmm" offset, or
// "Z" in UTC ("2024-05-01T17:03:09.123+0200").
std::string isoMillisNow();
// A JSON string literal of the text (quotes, backslash and control characters
// escaped; invalid UTF-8 replaced by U+FFFD).
std::string jsonString(std::string_view text);
}  // namespace detail

}  // namespace qrytide::trace
