/*
 * Works out how a file request is to be answered without touching the file: whether its conditions
 * hold, which bytes it wants, and what type and framing the reply gets. checkPreconditions runs
 * the condition checks and either sends the 304 or 412 itself or hands back the Range text, which
 * parseRange turns into offsets. Each check answers with a Cond, where none leaves the decision to
 * the next header. Entity tags are compared with the Etag already in the response header, so a
 * handler must set that first.
 */
#include "platform/http/file_rules_impl.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/hex.h"
#include "platform/http/cookie.h"

namespace qrytide::platform::http {

// One shared instance, so that a caller can recognise it with is() and tell a range outside the
// file from a malformed header.
const Error& RangeNoOverlapError() {
  static const Error e = Error::sentinel("invalid range: failed to overlap");
  return e;
}

namespace {

// A base-10 integer with an optional sign and no blanks.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is taken off, so a lone "+" or "-" is refused.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // An unsigned from_chars takes no sign, which refuses "+-5"; the end check refuses "5x".
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  // A negative number may be one larger in magnitude, which lets INT64_MIN through.
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  // INT64_MIN is returned by name because its magnitude does not fit the signed type.
  if (neg) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Ranges come back in the order asked, unmerged, and each lies inside the file; one malformed item
// fails the whole header. An empty list means no range was asked for. With size 26, "bytes=0-4,-5"
// gives start 0 length 5 and start 21 length 5.
Result<std::vector<ByteRange>> parseRange(std::string_view s, std::int64_t size) {
  if (s.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return fail("invalid range");
  std::vector<ByteRange> ranges;
  bool noOverlap = false;
  std::string_view rest = s.substr(kPrefix.size());
  while (true) {
    auto comma = rest.find(',');
    std::string_view ra = trimSpaceTab(rest.substr(0, comma));
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return fail("invalid range");
      std::string_view start = trimSpaceTab(ra.substr(0, dash));
      std::string_view end = trimSpaceTab(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // "-N": the last N bytes. The last none of them is no byte at all.
        if (end.empty() || end.front() == '-') return fail("invalid range");
        auto n = parseInt(end);
        if (!n || *n < 0) return fail("invalid range");
        // Asking for the last 100 bytes of a 26-byte file gives all 26.
        std::int64_t i = std::min(*n, size);
        if (i == 0) {
          noOverlap = true;
        } else {
          r.start = size - i;
          r.length = size - r.start;
          ranges.push_back(r);
        }
      } else {
        auto i = parseInt(start);
        if (!i || *i < 0) return fail("invalid range");
        // Starting past the end is not an error yet, as another range in the list may still be
        // served.
        if (*i >= size) {
          noOverlap = true;
        } else {
          r.start = *i;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto e = parseInt(end);
            if (!e || r.start > *e) return fail("invalid range");
            // The end is inclusive and cut to the file: "20-99" of 26 bytes ends at 25, so its
            // length is 6.
            std::int64_t last = std::min(*e, size - 1);
            r.length = last - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) return fail(RangeNoOverlapError());
  return ranges;
}

namespace {

using namespace std::string_view_literals;

// The peers' built-in types, and the common ones a system type list adds
// (the binary reads no such list). Text types carry their charset.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kTypes = {{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".text", "text/plain; charset=utf-8"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttc", "font/collection"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/x-wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
}};
// Only keeps the written list tidy; the lookup uses kPackedTypes, which is sorted separately.
static_assert(std::ranges::is_sorted(kTypes, {}, [](const auto& e) { return e.first; }));

// An extension (dot included, ASCII letters lower-cased) packed into one
// integer, its bytes from the top and its length in the lowest byte, so that
// a lookup compares integers rather than texts.
constexpr std::size_t kPackedExtension = sizeof(std::uint64_t) - 1;
// Takes at most kPackedExtension bytes: an eighth would land on the length byte, and a ninth would
// make the shift count wrap. For ".js" the dot goes to bits 56 to 63, "j" and "s" to the two bytes
// below, and 3 to the lowest byte.
constexpr std::uint64_t packExtension(std::string_view ext) {
  std::uint64_t v = ext.size();
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    // The unsigned cast keeps a byte above 0x7F from sign-extending over its neighbours.
    const auto lower = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    v |= static_cast<std::uint64_t>(lower) << (8 * (kPackedExtension - i));
  }
  return v;
}
// Stops the build if a new extension is too long to pack.
static_assert(std::ranges::max(kTypes, {}, [](const auto& e) { return e.first.size(); }).first.size() <= kPackedExtension);

// Sorted by the packed number, the order lower_bound needs, and built at compile time.
constexpr auto kPackedTypes = [] {
  std::array<std::pair<std::uint64_t, std::string_view>, kTypes.size()> t{};
  for (std::size_t i = 0; i < kTypes.size(); ++i) t[i] = {packExtension(kTypes[i].first), kTypes[i].second};
  std::ranges::sort(t, {}, [](const auto& e) { return e.first; });
  return t;
}();

}  // namespace

// Only the last extension of the last path element counts: "a/b.tar.GZ" is looked up as ".gz",
// while "dir.d/readme" has none and gives an empty type.
std::string_view typeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = base.substr(dot);
  // Must come before packing, which has no room for more; no table entry is this long anyway.
  if (ext.size() > kPackedExtension) return {};
  const std::uint64_t key = packExtension(ext);
  auto at = std::ranges::lower_bound(kPackedTypes, key, {}, [](const auto& e) { return e.first; });
  // lower_bound stops at the first key not below the one sought, so equality still has to be
  // checked.
  return at != kPackedTypes.end() && at->first == key ? at->second : std::string_view();
}

namespace detail {
namespace {

bool isGetOrHead(const Request& r) { return r.method == "GET"sv || r.method == "HEAD"sv; }

// An entity tag at the start of s ("x" or W/"x") and what follows it.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimBlanks(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap, since start is 2 only when those two characters are there.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    // The quote, 0x22, is left out so that the next test sees it; blanks and control characters
    // make the tag invalid. From W/"a", "b" the result is W/"a" and the rest after it, comma
    // included.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A weak tag does not match even itself here, and neither does a missing Etag.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }
// The weak mark is ignored on both sides, so W/"a" matches "a".
bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of tags; `*` gives `onStar`, a match gives `onMatch`.
template <class Match>
Cond matchList(std::string_view list, Cond onStar, Cond onMatch, Cond otherwise, Match match) {
  while (true) {
    list = trimBlanks(list);
    if (list.empty()) break;
    // Commas are skipped one at a time, so empty list items do no harm.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onStar;
    auto [tag, rest] = scanETag(list);
    // A malformed tag ends the walk: tags after it are not read, and the result is `otherwise`.
    if (tag.empty()) break;
    if (match(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

Cond checkIfMatch(ResponseWriter& w, const Request& r) {
  auto im = r.header.get("If-Match");
  if (im.empty()) return Cond::none;
  auto etag = w.header().get("Etag");
  // "*" is met even when the response has no Etag.
  return matchList(im, Cond::yes, Cond::yes, Cond::no, [&](std::string_view t) { return etagStrongMatch(t, etag); });
}

Cond checkIfNoneMatch(ResponseWriter& w, const Request& r) {
  auto inm = r.header.get("If-None-Match");
  if (inm.empty()) return Cond::none;
  auto etag = w.header().get("Etag");
  // The outcomes are reversed from If-Match: a matching tag means the client already has this
  // version, so the condition fails.
  return matchList(inm, Cond::no, Cond::no, Cond::yes, [&](std::string_view t) { return etagWeakMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, std::optional<Seconds> modtime) {
  auto ius = r.header.get("If-Unmodified-Since");
  if (ius.empty() || !modtime) return Cond::none;
  auto t = parseHttpDate(ius);
  // A date that cannot be parsed counts as no header at all.
  if (!t) return Cond::none;
  return *modtime <= *t ? Cond::yes : Cond::no;
}

}  // namespace

Cond checkIfModifiedSince(const Request& r, std::optional<Seconds> modtime) {
  if (!isGetOrHead(r)) return Cond::none;
  auto ims = r.header.get("If-Modified-Since");
  if (ims.empty() || !modtime) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  // An equal time counts as unmodified, so a client that sends back the Last-Modified it was given
  // gets a 304.
  return *modtime <= *t ? Cond::no : Cond::yes;
}

namespace {

Cond checkIfRange(ResponseWriter& w, const Request& r, std::optional<Seconds> modtime) {
  if (!isGetOrHead(r)) return Cond::none;
  auto ir = r.header.get("If-Range");
  if (ir.empty()) return Cond::none;
  // If-Range holds either a tag or a date; whatever scans as a tag is never tried as a date.
  if (auto [tag, rest] = scanETag(ir); !tag.empty()) {
    return etagStrongMatch(tag, w.header().get("Etag")) ? Cond::yes : Cond::no;
  }
  // Without a time the date cannot be confirmed, so the answer is no rather than none, and the
  // Range is dropped.
  if (!modtime) return Cond::no;
  auto t = parseHttpDate(ir);
  // The times must be equal, not merely no later, because the requested part is to be joined to
  // bytes the client already has.
  return t && *t == *modtime ? Cond::yes : Cond::no;
}

}  // namespace

void writeNotModified(ResponseWriter& w) {
  Header& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // With an Etag to identify the version, the date is not needed.
  if (!h.get("Etag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

void setLastModified(ResponseWriter& w, std::optional<Seconds> modtime) {
  if (!modtime) return;
  // Requests for one file in a row share its text.
  static thread_local std::optional<Seconds> last;
  static thread_local std::string text;
  // `last` starts empty and modtime is set here, so the first call on each thread fills the text
  // before it is used.
  if (last != modtime) {
    text = httpDate(*modtime);
    last = modtime;
  }
  w.header().set("Last-Modified", text);
}

// The preconditions in the order RFC 7232 section 6 gives them. True when
// they answered the request; `range` is the Range header still in force.
bool checkPreconditions(ResponseWriter& w, const Request& r, std::optional<Seconds> modtime, std::string& range) {
  Cond ch = checkIfMatch(w, r);
  // The date is consulted only when If-Match is absent; a tag that matched settles the question.
  if (ch == Cond::none) ch = checkIfUnmodifiedSince(r, modtime);
  if (ch == Cond::no) {
    w.writeHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::no:
      if (isGetOrHead(r)) writeNotModified(w);
      else w.writeHeader(412);
      return true;
    case Cond::none:
      // Reached only without If-None-Match: if its tags did not match, the date cannot turn the
      // reply into a 304.
      if (checkIfModifiedSince(r, modtime) == Cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::yes: break;
  }
  range = std::string(r.header.get("Range"));
  // The cleared text makes parseRange return no ranges, so the whole file is sent.
  if (!range.empty() && checkIfRange(w, r, modtime) == Cond::no) range.clear();
  return false;
}

std::string contentRange(const ByteRange& ra, std::int64_t size) {
  // The last position is inclusive, so the length must be at least 1: start 21 with length 5 of 26
  // gives "bytes 21-25/26".
  return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

std::string randomBoundary() {
  std::array<std::uint8_t, 30> buf{};
  // Throws rather than going on with the zero-filled buffer, which would give every reply the same
  // boundary.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) throw std::runtime_error("no random bytes");
  return hexEncode(buf);
}

// A part's opening in a multipart/byteranges body, its header fields sorted.
std::string partHeader(bool first, const std::string& boundary, const ByteRange& ra, std::string_view ctype,
                       std::int64_t size) {
  // Later parts begin with the line break that ends the previous part's bytes. The text is built
  // once to add up Content-Length and again to send, so equal arguments must give equal text.
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n", boundary,
                     contentRange(ra, size), ctype);
}
std::string closingBoundary(const std::string& boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

}  // namespace detail
}  // namespace qrytide::platform::http
