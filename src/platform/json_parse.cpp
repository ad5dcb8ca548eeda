// The JSON text parser: a recursive descent over the bytes that builds the
// tree and names the first fault the way a byte-at-a-time scanner does.
#include "platform/json_tree.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace qrytide::platform::json::tree {

namespace {

using J = OrderedValue;

// Deeper nesting than this is refused rather than risking the stack (the
// recursion costs a few hundred bytes a level, more under the sanitizers).
constexpr int kMaxDepth = 1000;

// Gives -1 for a byte that is no hex digit, which hex4 needs to tell a bad digit from a real 0.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One cursor, i_, is shared by all the methods. Each construct is entered with i_ on its first
// byte and left with i_ just past its last one. A false return means that either err_ or limited_
// says why, and i_ then stays at the fault, since the error texts quote the byte under it.
class Parser {
 public:
  Parser(std::string_view s, const ParseOptions& o) : s_(s), o_(o) {}

  Status run(J& out) {
    if (o_.first) {
      space();
      if (atEnd()) return fail(EofError());
    }
    if (!value(out, 0)) {
      // The budget is asked about first because charge sets no err_; falling through would report
      // an empty text.
      if (limited_) return fail(limitError(o_.limit));
      if (o_.first && cutOff_) return fail(UnexpectedEofError());
      return fail(err_);
    }
    // A stream may hold more values, so the check for trailing text below is skipped.
    if (o_.first) return ok();
    space();
    if (i_ < s_.size()) {
      expected("after top-level value");
      return fail(err_);
    }
    return ok();
  }

 private:
  // Counts n bytes of the tree against the budget.
  bool charge(std::size_t n) {
    if (!o_.budget) return true;
    // Compared before the subtraction, as an unsigned budget would wrap around to a huge one.
    if (n > *o_.budget) {
      limited_ = true;
      return false;
    }
    *o_.budget -= n;
    return true;
  }

  bool atEnd() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A fault where white space would have been fine: the end of the text is
  // "unexpected end".
  bool expected(std::string_view context) {
    // Recorded even when the wording already tells of the end, because run turns it into the
    // "unexpected EOF" error when reading a stream.
    cutOff_ = atEnd();
    if (atEnd()) {
      err_ = "unexpected end of JSON input";
    } else {
      err_ = "invalid character " + quoteRune(peek()) + " " + std::string(context);
    }
    return false;
  }
  // A fault inside a token: the end of the text reads as a space, which does
  // not complete it.
  bool inToken(std::string_view context) {
    // For "tru" the text becomes: invalid character ' ' in literal true (expecting 'e').
    cutOff_ = atEnd();
    err_ = "invalid character " + quoteRune(atEnd() ? ' ' : peek()) + " " + std::string(context);
    return false;
  }

  // Picks the reader from the first byte. depth counts the containers already open around this
  // value, so a container is passed depth + 1 and checks that itself.
  bool value(J& out, int depth) {
    space();
    if (atEnd()) return expected("");
    // Each node pays for its own J here; the cases below add what the kind needs on top.
    if (!charge(sizeof(J))) return false;
    switch (peek()) {
      case '{': return charge(sizeof(J::object_t)) && object(out, depth + 1);
      case '[': return charge(sizeof(J::array_t)) && array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str) || !charge(sizeof(J::string_t) + str.size())) return false;
        out = std::move(str);
        return true;
      }
      case 't': return literal("true", J(true), out);
      case 'f': return literal("false", J(false), out);
      case 'n': return literal("null", J(nullptr), out);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return expected("looking for beginning of value");
    }
  }

  bool literal(std::string_view word, J v, J& out) {
    // The first letter was matched by the switch in value, so the comparison starts at index 1.
    // "nulx" stops with i_ on the x, expecting 'l'.
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (atEnd() || s_[i_] != word[k]) {
        return inToken("in literal " + std::string(word) + " (expecting " + quoteRune(static_cast<unsigned char>(word[k])) + ")");
      }
    }
    out = std::move(v);
    return true;
  }

  bool digits() {
    std::size_t start = i_;
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  // Checks the grammar and keeps the literal as text. No conversion happens here, so a number too
  // large for a given type still parses and is judged when it is decoded.
  bool number(J& out) {
    std::size_t start = i_;
    if (peek() == '-') {
      ++i_;
      if (atEnd() || peek() < '0' || peek() > '9') return inToken("in numeric literal");
    }
    // A leading zero ends the integer part. In "01" the number is 0, and the 1 left over is
    // refused by whoever looks for the next comma, bracket or end of text.
    if (peek() == '0') {
      ++i_;
    } else {
      // The result can be ignored: the byte here is known to be a digit from 1 to 9.
      digits();
    }
    if (!atEnd() && peek() == '.') {
      ++i_;
      if (!digits()) return inToken("after decimal point in numeric literal");
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return inToken("in exponent of numeric literal");
    }
    if (!charge(sizeof(J::binary_t) + (i_ - start))) return false;
    out = numberNode(s_.substr(start, i_ - start));
    return true;
  }

  // Shifts in four bits a digit: 00e9 gives 0, 0, 0xe, 0xe9. On failure i_ stays on the bad digit,
  // which is the byte the message names.
  bool hex4(char32_t& r) {
    r = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      int h = atEnd() ? -1 : hexValue(s_[i_]);
      if (h < 0) return inToken("in \\u hexadecimal character escape");
      r = r << 4 | static_cast<char32_t>(h);
    }
    return true;
  }

  bool string(std::string& out) {
    ++i_;  // the opening quote
    for (;;) {
      if (atEnd()) return expected("");
      unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return true;
      }
      // Control bytes must be written as escapes, so a raw line break or tab ends the parse here.
      if (c < 0x20) return expected("in string literal");
      if (c == '\\') {
        ++i_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      // Decoding starts from the cursor, and the loop moves on by the width reported, also for an
      // invalid sequence, which is replaced by U+FFFD.
      utf8::Rune r = utf8::decode(s_.substr(i_));
      if (r.valid) {
        out.append(s_.substr(i_, r.width));
      } else {
        utf8::append(out, utf8::kRuneError);
      }
      i_ += r.width;
    }
  }

  // Entered with i_ on the byte after the backslash. At the end of the text a space stands in for
  // it, which falls to the default case. One-letter escapes share the step at the bottom; the u
  // case returns by itself because hex4 has already moved the cursor.
  bool escape(std::string& out) {
    char c = atEnd() ? ' ' : s_[i_];
    switch (c) {
      case '"': case '\\': case '/': out += c; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++i_;
        char32_t r = 0;
        if (!hex4(r)) return false;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following \uDC00-\uDFFF escape;
          // alone it reads as U+FFFD and what follows is read on its own.
          if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            std::size_t save = i_;
            i_ += 2;
            char32_t lo = 0;
            // A failed hex4 leaves a text in err_, which does no harm: run reads err_ only after a
            // false return, and a later fault overwrites it.
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              utf8::append(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
              return true;
            }
            // Back to the second backslash, so that the loop in string reads that escape afresh
            // and reports any fault in it.
            i_ = save;
          }
          r = utf8::kRuneError;
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = utf8::kRuneError;
        }
        utf8::append(out, r);
        return true;
      }
      default: return inToken("in string escape code");
    }
    ++i_;
    return true;
  }

  bool object(J& out, int depth) {
    // The outermost container has depth 1, so 1000 nested levels pass and the next one is refused.
    if (depth > kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    ++i_;
    out = J::object();
    auto& members = out.get_ref<J::object_t&>();
    space();
    if (!atEnd() && peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      space();
      if (atEnd() || peek() != '"') return expected("looking for beginning of object key string");
      std::string key;
      // The member's value is charged for its own J by value, so that part is taken out of the
      // pair's size to avoid counting it twice.
      if (!string(key) || !charge(sizeof(J::object_t::value_type) - sizeof(J) + key.size())) return false;
      space();
      if (atEnd() || peek() != ':') return expected("after object key");
      ++i_;
      J v;
      if (!value(v, depth)) return false;
      members.emplace_back(std::move(key), std::move(v));  // repeated keys kept in order
      space();
      if (!atEnd() && peek() == ',') {
        // The loop top now insists on a key, so a comma before the closing brace is an error.
        ++i_;
        continue;
      }
      if (!atEnd() && peek() == '}') {
        ++i_;
        return true;
      }
      return expected("after object key:value pair");
    }
  }

  bool array(J& out, int depth) {
    if (depth > kMaxDepth) {
      err_ = "exceeded max depth";
      return false;
    }
    ++i_;
    out = J::array();
    space();
    if (!atEnd() && peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // After a comma a value is required, so "[1,]" fails on the bracket with "looking for
      // beginning of value".
      J v;
      if (!value(v, depth)) return false;
      out.push_back(std::move(v));
      space();
      if (!atEnd() && peek() == ',') {
        ++i_;
        continue;
      }
      if (!atEnd() && peek() == ']') {
        ++i_;
        return true;
      }
      return expected("after array element");
    }
  }

  // A view, as o_ is a reference: the text and the options must outlive the parser.
  std::string_view s_;
  const ParseOptions& o_;
  std::size_t i_ = 0;
  // Meaningful only once a method has returned false with limited_ unset.
  std::string err_;
  bool cutOff_ = false;   // the fault is the end of the text
  bool limited_ = false;  // the budget ran out
};

}  // namespace

// On failure out may hold the part of the tree built so far, so callers must go by the status.
Status parse(std::string_view text, OrderedValue& out, const ParseOptions& options) {
  return Parser(text, options).run(out);
}

Error limitError(std::size_t limit) { return Error(fmt::format("json: decoding would build more than {} bytes", limit)); }

}  // namespace qrytide::platform::json::tree
