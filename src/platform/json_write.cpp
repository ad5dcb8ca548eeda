// Writing side of the JSON codec: string escaping, number text, layout.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/utf8.h"

namespace qrytide::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII except " \ < > &.
constexpr bool safeByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Copies runs of plain bytes in one go. start is the first byte not yet written, and each escape
// first flushes what lies between start and i. For a"b the a is flushed, the escaped quote is
// added, and the b goes out with the tail.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safeByte(b)) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control bytes and < > &, safe to embed in HTML
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    utf8::Rune r = utf8::decode(s.substr(i));
    if (!r.valid) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {  // line separators break JavaScript
      out.append(s.substr(start, i - start));
      out += "\\u202";
      out += kHex[r.value & 0xF];
      start = i + r.width;
    }
    i += r.width;
  }
  out.append(s.substr(start));
  out += '"';
}

// The shortest digits that read back, in fixed notation for magnitudes in
// [1e-6, 1e21) and exponent notation otherwise with at least one exponent
// digit ("1e-7", "1.5e+21"); a large fixed number is padded with zeros
// after its shortest digits (12345678901234567000).
template <class F>
void appendFloat(std::string& out, F f) {
  char buf[64];
  F a = std::fabs(f);
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // Zero lies below 1e-6 too and has to be kept out of the exponent form.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    std::size_t n = sci.size();
    // to_chars writes at least two exponent digits, so "1e-07" is shortened to "1e-7". A positive
    // exponent is 21 or more here and has no leading zero to drop.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Split "-d.ddde+XX" into sign, digits and the exponent, then place the point.
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars rejects a plus sign, so it is stepped over, while a minus is left in to be read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (a == 0) exp = 0;
  int point = exp + 1;  // digits before the decimal point
  // 1.5e-03 has the digits 15 and point -2: "0.", two zeros, then 15 make 0.0015.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 1e+03 has one digit and point 4, so three zeros are added: 1000.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // 1.2345e+03 has point 4, which splits the digits 12345 into 1234.5.
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

// Walks the value and replays it as Writer calls, so commas, indentation and number text follow
// the same rules as hand-written output.
template <class J>
void writeValue(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      w.beginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        writeValue(w, it.value());
      }
      w.endObject();
      return;
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeValue(w, e);
      w.endArray();
      return;
    case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_integer: w.integer(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: w.unsignedInteger(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: w.number(v.template get<double>()); return;
    // Binary nodes land here too. The number nodes of a parsed tree must therefore go through
    // toValue before they are written, or they come out as null.
    default: w.null(); return;
  }
}

}  // namespace

std::string quoteString(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

void Writer::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth), '\t');
}

// Runs before every value and key and writes the separator due there. A value right after its key
// needs none, so the flag is just cleared; at depth 0 there is neither comma nor line break.
void Writer::element() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0) {
    if (!first_) out_ += ',';
    if (indent_) newline(depth_);
  }
  first_ = false;
}

void Writer::null() {
  element();
  out_ += "null";
}

void Writer::boolean(bool b) {
  element();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
  element();
  // Enough for the longest case, the 20 characters of -9223372036854775808.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::unsignedInteger(std::uint64_t v) {
  element();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  element();
  // JSON has no text for infinities or NaN.
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  appendFloat(out_, v);
}

void Writer::number32(float v) {
  element();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  // Stays a float on purpose: 0.1f gives 0.1, where widening it to double would print
  // 0.10000000149011612.
  appendFloat(out_, v);
}

void Writer::string(std::string_view s) {
  element();
  appendString(out_, s);
}

void Writer::time(const Time& t) {
  // The first error is kept and the time is still written, so the output stays well formed while
  // error_ marks it as failed.
  if (int y = t.year(); (y < 0 || y > 9999) && !error_) {
    error_.emplace(
        "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  }
  string(t.rfc3339Nano());
}

void Writer::beginObject() {
  // Must come before first_ is reset, since it needs the state of the enclosing container to
  // decide on a comma.
  element();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::key(std::string_view k) {
  element();
  appendString(out_, k);
  out_ += indent_ ? ": " : ":";
  // Tells the next element() call that the value belongs to this key.
  afterKey_ = true;
}

void Writer::endObject() {
  // Lowered first, so that the closing brace lines up with the line that opened it. An empty
  // object gets no line break and stays {}.
  --depth_;
  if (!first_ && indent_) newline(depth_);
  out_ += '}';
  // The object just closed counts as an element of its parent. That is why one flag is enough and
  // no stack is kept.
  first_ = false;
}

void Writer::beginArray() {
  element();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::endArray() {
  --depth_;
  if (!first_ && indent_) newline(depth_);
  out_ += ']';
  first_ = false;
}

void Writer::value(const Value& v) { writeValue(*this, v); }
void Writer::value(const OrderedValue& v) { writeValue(*this, v); }

namespace detail {
// Null alone counts as empty; an empty string, array or object does not.
bool isEmptyLeaf(const Value& v) { return v.is_null(); }
bool isEmptyLeaf(const OrderedValue& v) { return v.is_null(); }
}  // namespace detail

}  // namespace qrytide::platform::json
