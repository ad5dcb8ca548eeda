/*
 * Writes short canned replies and guesses a body's MIME type from its first bytes. redirect() and
 * error() set header fields, then the status, then the body, an order the writer needs because
 * header edits end with the first writeHeader or write. The two small handler classes wrap these
 * functions so that a router can hand them out like a route. Type detection tries HTML tags, a
 * signature table, the mp4 box and finally a scan for control bytes; the first test that succeeds
 * decides.
 */
#include "platform/http/reply.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>

namespace qrytide::platform::http {

// The views point at string literals and so stay valid for the whole run. An unknown code gives an
// empty view, which in a redirect body means a link without text.
std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Quotes are escaped too because redirect() places the result inside a double-quoted href. Text
// that is already escaped gets its ampersands escaped again, so call this once per value.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Bytes past ASCII as "%c3", in lower-case hex as the peers' stack writes them.
std::string hexEscapeNonAscii(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) out += fmt::format("%{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

class NotFound : public Handler {
 public:
  Task<Status> serveHttp(ResponseWriter& w, Request&) override { return notFound(w); }
};

// Keeps the target unresolved: a relative one is resolved anew against the path of each request
// served.
class Redirect : public Handler {
 public:
  Redirect(std::string url, int code) : url_(std::move(url)), code_(code) {}
  Task<Status> serveHttp(ResponseWriter& w, Request& r) override { return redirect(w, r, url_, code_); }

 private:
  std::string url_;
  int code_;
};

}  // namespace

Task<Status> redirect(ResponseWriter& w, const Request& r, std::string_view target, int code) {
  std::string url(target);
  // Only a target that parses and has neither scheme nor host is rewritten; an absolute URL or one
  // that fails to parse is sent on as given.
  if (auto u = parseUrl(url); u && u->scheme.empty() && u->host.empty()) {
    std::string oldPath = r.url.path.empty() ? "/" : r.url.path;
    if (url.empty() || url.front() != '/') {
      // Replaces the last segment of the request path: "/a/b" with target "c" gives "/a/c". If the
      // path has no slash, rfind returns npos, adding 1 wraps to 0, and the prefix is empty.
      url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is cut off before cleaning so that dots and double slashes inside it survive, as
    // in "/x?u=a//b".
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Noted before cleaning, which may drop the final slash; "/a/b/../" has to end up as "/a/" and
    // not "/a".
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanPathLexical(url);
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  Header& h = w.header();
  // Must be read before this function sets its own Content-Type, since the body decision below
  // depends on whether the caller had set one.
  bool hadType = h.has("Content-Type");
  h.set("Location", hexEscapeNonAscii(url));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(code);
  if (!hadType && r.method == "GET") {
    // The link shows the URL with its non-ASCII bytes as they are, unlike Location. The formatted
    // temporary lives until the co_await finishes, so the write can work on a view of it.
    co_return co_await w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(code)));
  }
  co_return ok();
}

Task<Status> error(ResponseWriter& w, std::string_view text, int code) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  co_return co_await w.write(std::string(text) + "\n");
}

// The task is returned without being awaited here, so the text must outlive this call; a string
// literal does.
Task<Status> notFound(ResponseWriter& w) { return error(w, "404 page not found", 404); }

HandlerPtr notFoundHandler() { return std::make_shared<NotFound>(); }
HandlerPtr redirectHandler(std::string url, int code) { return std::make_shared<Redirect>(std::move(url), code); }

namespace {

// Takes an unsigned char and accepts five blanks; vertical tab is not one of them.
constexpr bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A signature with a mask: data & mask == pattern over the pattern's length.
struct Masked {
  // Must be at least as long as pattern, whose length bounds the loop in matchMasked(). A zero
  // mask byte over a zero pattern byte accepts any data byte, which is how the RIFF entries step
  // over four variable bytes.
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
  bool skipWs = false;
};

bool matchMasked(const Masked& m, std::string_view data) {
  if (m.skipWs) {
    while (!data.empty() && isWs(data.front())) data.remove_prefix(1);
  }
  // Checked after blanks are removed, so the loop below cannot index past the end of what is left.
  if (data.size() < m.pattern.size()) return false;
  for (std::size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

}  // namespace

// The returned view refers to a literal, never to the data. Empty input fails every test and ends
// as text/plain.
std::string_view detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // HTML: a known tag after leading blanks, case-insensitive, then a blank or ">".
  {
    // Works on a copy of the view, as the later tests must still see the leading blanks.
    std::string_view d = data;
    while (!d.empty() && isWs(d.front())) d.remove_prefix(1);
    // (Every tag starts with "<".)
    if (d.empty() || d.front() != '<') d = {};
    static constexpr std::array kTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv,
                                         "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv,
                                         "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv};
    for (auto tag : kTags) {
      // One byte beyond the tag is required, both to read the terminator below and because input
      // that ends right after "<P" does not count as HTML.
      if (d.size() < tag.size() + 1) continue;
      bool match = true;
      for (std::size_t i = 0; i < tag.size() && match; ++i) {
        char c = d[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        match = c == tag[i];
      }
      char end = d[tag.size()];
      // The terminator keeps short tags from claiming longer ones: "<body>" matches "<B" but is
      // followed by "o", so the search goes on to "<BODY".
      if (match && (end == ' ' || end == '>')) return "text/html; charset=utf-8";
    }
  }
  // Each pattern needs the sv suffix, since a conversion from a plain pointer would stop at an
  // embedded zero byte. Literals split before "AIFF", "AVI " and "asm" stop the hex escape from
  // swallowing the "A" or "a" as another digit. Table order is the order of preference.
  static constexpr Masked kSigs[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, "application/postscript"},
      {"\xFF\xFF"sv, "\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF"sv, "\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF"sv, "\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, "font/woff2"},
      {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, "font/otf"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, "font/ttf"},
      {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, "font/collection"},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00" "asm"sv, "application/wasm"},
  };
  // The signatures a first byte leaves possible, a bit each in table order
  // (one that skips blanks first stays possible after a blank).
  static_assert(std::size(kSigs) <= 32);
  // Computed at compile time. A first byte "R", for instance, leaves five candidates: three RIFF
  // kinds and two Rar! forms. Reading element 0 requires a non-empty mask and pattern in every
  // entry.
  static constexpr auto kByFirstByte = [] {
    std::array<std::uint32_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
      for (std::size_t i = 0; i < std::size(kSigs); ++i) {
        const Masked& sig = kSigs[i];
        const bool possible = (b & static_cast<unsigned char>(sig.mask[0])) == static_cast<unsigned char>(sig.pattern[0]) ||
                              (sig.skipWs && isWs(static_cast<unsigned char>(b)));
        // The table may hold at most 32 entries, as a shift by 32 would be undefined for this
        // type.
        if (possible) t[b] |= std::uint32_t{1} << i;
      }
    }
    return t;
  }();
  if (!data.empty()) {
    // Visits set bits from the lowest up, so earlier table entries win: left & (left - 1) turns
    // binary 1010 into 1000, giving entries 1 and then 3.
    for (std::uint32_t left = kByFirstByte[static_cast<unsigned char>(data[0])]; left != 0; left &= left - 1) {
      const Masked& sig = kSigs[std::countr_zero(left)];
      if (matchMasked(sig, data)) return sig.type;
    }
  }
  // ISO base media (mp4): a box "ftyp" whose brands include "mp4".
  if (data.size() >= 12) {
    // Big-endian length: bytes 00 00 00 18 give 24. Going through uint8_t first prevents sign
    // extension of bytes from 0x80 up.
    std::uint32_t boxSize = std::uint32_t(std::uint8_t(data[0])) << 24 | std::uint32_t(std::uint8_t(data[1])) << 16 |
                            std::uint32_t(std::uint8_t(data[2])) << 8 | std::uint8_t(data[3]);
    // data is already cut to 512 bytes, so a box that declares more is not taken as mp4. A
    // multiple of 4 keeps each brand read below within the box.
    if (boxSize % 4 == 0 && boxSize <= data.size() && data.substr(4, 4) == "ftyp") {
      for (std::size_t st = 8; st < boxSize; st += 4) {
        // Offset 12 holds the minor version, not a brand. A 24-byte box is therefore checked at 8,
        // 16 and 20.
        if (st == 12) continue;
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) still count as text, as do
    // bytes from 0x80 up, so UTF-8 passes even when the cut splits a character.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qrytide::platform::http
