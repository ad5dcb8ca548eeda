#include "platform/quote.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/utf8.h"

namespace qrytide::platform {

namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range kPrint[] = {
#include "platform/quote_print.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool isPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrint), std::end(kPrint), r,
                             [](char32_t v, const Range& range) { return v < range.lo; });
  return it != std::begin(kPrint) && r <= std::prev(it)->hi;
}

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (isPrint(r.value)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (r.value) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < ' ' || r.value == 0x7F) {
            out += "\\x";
            appendHex(out, r.value, 2);
          } else if (r.value < 0x10000) {
            out += "\\u";
            appendHex(out, r.value, 4);
          } else {
            out += "\\U";
            appendHex(out, r.value, 8);
          }
      }
    }
    s.remove_prefix(r.width);
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

}  // namespace qrytide::platform
