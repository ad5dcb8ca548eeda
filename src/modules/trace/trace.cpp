#include "modules/trace/trace.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/syserror.h"
#include "platform/timefmt.h"

namespace qrytide::trace {
namespace {

// Replaced by Init while other threads log: each reference is swapped whole,
// so a call sees either the old or the new writer.
std::atomic<int> gLevel{kDefaultLevel};
std::atomic<std::shared_ptr<FileSink>> gAccess;
std::atomic<std::shared_ptr<FileSink>> gTrace;
std::atomic<std::shared_ptr<const StructuredLogger>> gAcme;

// acme.log entries made before the first Init: kept in memory and written at
// the head of the first acme.log that Init opens, so the certificate
// manager's early lines are not lost.
struct EarlyAcme {
  std::shared_ptr<FileSink> sink = FileSink::keeping();
  std::shared_ptr<const StructuredLogger> logger = std::make_shared<const StructuredLogger>(sink, Level::info);
};
EarlyAcme& earlyAcme() {
  static EarlyAcme early;
  return early;
}

// One entry: stamp, text, and a newline unless the text already ends in one.
void writeLine(FileSink& sink, std::string_view text) {
  std::string entry = detail::stamp();
  entry += text;
  if (entry.back() != '\n') entry += '\n';
  sink.write(entry);
}

}  // namespace

std::string Escape(std::string_view text, std::size_t limit) {
  const std::size_t kept = std::min(text.size(), limit);
  std::string out;
  out.reserve(kept + 16);
  for (char ch : text.substr(0, kept)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kept) out += fmt::format("[... {} more bytes]", text.size() - kept);
  return out;
}

namespace detail {
std::string escapeLine(std::string_view text) {
  const bool ends = text.ends_with('\n');
  std::string out = Escape(ends ? text.substr(0, text.size() - 1) : text);
  if (ends) out += '\n';
  return out;
}
}  // namespace detail

platform::Status Init(std::string_view folder, int level) {
  gLevel.store(level);
  std::string dir(folder);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return platform::fail(platform::pathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return platform::fail(fmt::format("{} is not a directory", dir));

  QRY_TRY(auto access, FileSink::open(dir + "/access.log"));
  gAccess.store(std::move(access));
  QRY_TRY(auto trace, FileSink::open(dir + "/trace.log"));
  gTrace.store(std::move(trace));
  QRY_TRY(auto acme, FileSink::open(dir + "/acme.log"));
  earlyAcme().sink->forwardTo(acme);
  gAcme.store(std::make_shared<const StructuredLogger>(std::move(acme), Level::info));
  return platform::ok();
}

std::shared_ptr<const StructuredLogger> AcmeLogger() {
  if (auto logger = gAcme.load()) return logger;
  return earlyAcme().logger;
}

namespace detail {

bool enabled(int level) { return gLevel.load(std::memory_order_relaxed) <= level && gTrace.load(); }
bool accessEnabled() { return gAccess.load() != nullptr; }

void writeTrace(std::string_view tag, std::string_view text) {
  if (auto sink = gTrace.load()) {
    std::string line(tag);
    line += text;
    writeLine(*sink, line);
  }
}

void writeAccess(std::string_view address, std::string_view entry) {
  if (auto sink = gAccess.load()) writeLine(*sink, fmt::format("[{}] {}", address, entry));
}

std::string stamp() { return platform::Time::now().format(platform::kLogStamp) + " "; }

}  // namespace detail
}  // namespace qrytide::trace
