// Reading side of the JSON codec: parsing into a tree that keeps number
// literals, key matching, error texts and the leaf conversions.
#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "platform/quote.h"
#include "platform/utf8.h"

namespace qrytide::platform::json {

namespace {

using J = OrderedValue;

// Numbers are kept as their literal text in a binary node, a kind JSON text
// never produces, so that range and fraction checks see what was written.
J numberNode(std::string_view literal) { return J::binary(std::vector<std::uint8_t>(literal.begin(), literal.end())); }

class Builder {
 public:
  J root;
  std::size_t errorPos = 0;
  std::string errorWhat;

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(std::int64_t v) { return put(numberNode(std::to_string(v))); }
  bool number_unsigned(std::uint64_t v) { return put(numberNode(std::to_string(v))); }
  bool number_float(double, const std::string& literal) { return put(numberNode(literal)); }
  bool string(std::string& s) { return put(std::move(s)); }
  bool binary(J::binary_t&) { return put(nullptr); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    errorPos = pos;
    errorWhat = ex.what();
    return false;
  }

 private:
  J* place(J&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    J& slot = top[key_];  // a repeated key keeps its place and takes the later value
    slot = std::move(v);
    return &slot;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<J*> stack_;
  std::string key_;
};

// Invalid UTF-8 inside strings reads as U+FFFD instead of failing.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    utf8::Rune r = utf8::decode(s);
    if (r.valid) {
      out.append(s.substr(0, r.width));
    } else {
      utf8::append(out, utf8::kRuneError);
    }
    s.remove_prefix(r.width);
  }
  return out;
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    utf8::Rune r = utf8::decode(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// A byte as syntax errors show it: 'x', '\'' or '\x01'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string cs;
  utf8::append(cs, c);
  std::string q = quote(cs);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string syntaxError(std::string_view text, std::size_t pos, std::string_view what) {
  // The parser reports the count of bytes read, the offending one last.
  std::size_t at = pos == 0 ? 0 : pos - 1;
  bool atEnd = at >= text.size() || what.find("unexpected end of input") != std::string_view::npos;
  if (atEnd) return "unexpected end of JSON input";
  // Inside a literal the offending byte may follow a token that was read whole.
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  unsigned char c = static_cast<unsigned char>(text[at]);
  std::string_view context = "looking for beginning of value";
  if (what.find("expected end of input") != std::string_view::npos) {
    context = "after top-level value";
  } else if (what.find("parsing object key") != std::string_view::npos) {
    context = "looking for beginning of object key string";
  } else if (what.find("parsing object separator") != std::string_view::npos) {
    context = "after object key";
  } else if (what.find("parsing object") != std::string_view::npos) {
    context = "after object key:value pair";
  } else if (what.find("parsing array") != std::string_view::npos) {
    context = "after array element";
  } else if (what.find("invalid string") != std::string_view::npos) {
    context = "in string literal";
  } else if (what.find("invalid number") != std::string_view::npos) {
    context = "in numeric literal";
  }
  return "invalid character " + quoteChar(c) + " " + std::string(context);
}

std::string_view binaryText(const J& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void appendRaw(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::binary: out.append(binaryText(v)); return;
    case nlohmann::json::value_t::null: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::string: out += quoteString(v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendRaw(out, e);
      }
      out += ']';
      return;
    }
    default: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        out += quoteString(it.key());
        out += ':';
        appendRaw(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

template <class T>
bool parseWhole(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A parsed tree as a plain value: numbers become integers when they are
// integers, else doubles.
template <class Out>
bool toValue(const J& v, Out& out, std::string& badNumber) {
  switch (v.type()) {
    case nlohmann::json::value_t::binary: {
      std::string_view lit = binaryText(v);
      std::int64_t i = 0;
      std::uint64_t u = 0;
      double f = 0;
      if (parseWhole(lit, i)) {
        out = i;
      } else if (parseWhole(lit, u)) {
        out = u;
      } else if (parseWhole(lit, f)) {
        out = f;
      } else {
        badNumber = lit;
        return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array:
      out = Out::array();
      for (const auto& e : v) {
        Out x;
        if (!toValue(e, x, badNumber)) return false;
        out.push_back(std::move(x));
      }
      return true;
    case nlohmann::json::value_t::object:
      out = Out::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Out x;
        if (!toValue(it.value(), x, badNumber)) return false;
        out[it.key()] = std::move(x);
      }
      return true;
    case nlohmann::json::value_t::string: out = v.get_ref<const std::string&>(); return true;
    case nlohmann::json::value_t::boolean: out = v.get<bool>(); return true;
    default: out = nullptr; return true;
  }
}

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- Document

Document::Document() : v_(std::make_unique<OrderedValue>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Result<Document> Document::parse(std::string_view text) {
  std::string fixed;
  if (!validUtf8(text)) {
    fixed = replaceInvalidUtf8(text);
    text = fixed;
  }
  Builder b;
  bool good = J::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true, false);
  if (!good) return fail(syntaxError(text, b.errorPos, b.errorWhat));
  Document doc;
  *doc.v_ = std::move(b.root);
  return doc;
}

// ---------------------------------------------------------------- Node

Node::Kind Node::kind() const {
  switch (v_->type()) {
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    case nlohmann::json::value_t::binary: return Kind::number;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

bool Node::boolean() const { return v_->is_boolean() && v_->get<bool>(); }

std::string_view Node::string() const {
  if (!v_->is_string()) return {};
  return v_->get_ref<const std::string&>();
}

std::string_view Node::number() const { return v_->is_binary() ? binaryText(*v_) : std::string_view(); }

std::size_t Node::size() const { return v_->is_array() || v_->is_object() ? v_->size() : 0; }

Node Node::operator[](std::size_t i) const { return Node((*v_)[i]); }

std::string_view Node::key(std::size_t i) const {
  return (v_->get_ref<const J::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
}

Node Node::member(std::size_t i) const { return Node((v_->get_ref<const J::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second); }

std::string Node::raw() const {
  std::string out;
  appendRaw(out, *v_);
  return out;
}

std::string_view Node::kindName() const {
  switch (kind()) {
    case Kind::object: return "object";
    case Kind::array: return "array";
    case Kind::string: return "string";
    case Kind::number: return "number";
    case Kind::boolean: return "bool";
    default: return "null";
  }
}

// ---------------------------------------------------------------- Decoder

void Decoder::typeError(std::string_view what, std::string_view goType) {
  if (saved_) return;
  std::string text = "json: cannot unmarshal " + std::string(what);
  if (!struct_.empty() || !path_.empty()) {
    text += " into Go struct field ";
    text += struct_;
    for (std::size_t i = 0; i < path_.size(); ++i) {
      text += i == 0 ? "." : ".";
      text += path_[i];
    }
  } else {
    text += " into Go value";
  }
  text += " of type ";
  text += goType;
  saved_.emplace(std::move(text));
}

Decoder::FieldScope::FieldScope(Decoder& d, std::string_view structName, std::string_view key)
    : d_(d), prevStruct_(d.struct_) {
  d.struct_ = structName;
  d.path_.push_back(key);
}

Decoder::FieldScope::~FieldScope() {
  d_.path_.pop_back();
  d_.struct_ = prevStruct_;
}

// ---------------------------------------------------------------- helpers

namespace detail {

int matchField(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (foldEqual(keys[i], key)) return static_cast<int>(i);
  return -1;
}

std::string typeNameFromSignature(std::string_view sig, bool qualified) {
  auto start = sig.find("T = ");
  if (start == std::string_view::npos) return "value";
  sig.remove_prefix(start + 4);
  sig = sig.substr(0, sig.find_first_of(";]<"));
  auto last = sig.rfind("::");
  if (last == std::string_view::npos) return std::string(sig);
  if (!qualified) return std::string(sig.substr(last + 2));
  auto prev = last == 0 ? std::string_view::npos : sig.rfind("::", last - 1);
  std::size_t from = prev == std::string_view::npos ? 0 : prev + 2;
  return std::string(sig.substr(from, last - from)) + "." + std::string(sig.substr(last + 2));
}

Status decodeSigned(const Node& n, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view goType, Decoder& d, bool& assigned) {
  if (n.isNull()) return ok();
  if (n.kind() != Node::Kind::number) {
    d.typeError(n.kindName(), goType);
    return ok();
  }
  std::int64_t x = 0;
  if (!parseWhole(n.number(), x) || x < min || x > max) {
    d.typeError("number " + std::string(n.number()), goType);
    return ok();
  }
  out = x;
  assigned = true;
  return ok();
}

Status decodeUnsigned(const Node& n, std::uint64_t& out, std::uint64_t max, std::string_view goType,
                      Decoder& d, bool& assigned) {
  if (n.isNull()) return ok();
  if (n.kind() != Node::Kind::number) {
    d.typeError(n.kindName(), goType);
    return ok();
  }
  std::uint64_t x = 0;
  if (!parseWhole(n.number(), x) || x > max) {
    d.typeError("number " + std::string(n.number()), goType);
    return ok();
  }
  out = x;
  assigned = true;
  return ok();
}

Status decodeLeaf(const Node& n, bool& out, Decoder& d) {
  if (n.kind() == Node::Kind::boolean) {
    out = n.boolean();
  } else if (!n.isNull()) {
    d.typeError(n.kindName(), "bool");
  }
  return ok();
}

Status decodeLeaf(const Node& n, std::string& out, Decoder& d) {
  if (n.kind() == Node::Kind::string) {
    out = n.string();
  } else if (!n.isNull()) {
    d.typeError(n.kindName(), "string");
  }
  return ok();
}

template <class F>
Status decodeFloat(const Node& n, F& out, Decoder& d, std::string_view goType) {
  if (n.isNull()) return ok();
  if (n.kind() != Node::Kind::number) {
    d.typeError(n.kindName(), goType);
    return ok();
  }
  F x = 0;
  if (!parseWhole(n.number(), x)) {
    d.typeError("number " + std::string(n.number()), goType);
    return ok();
  }
  out = x;
  return ok();
}

Status decodeLeaf(const Node& n, double& out, Decoder& d) { return decodeFloat(n, out, d, "float64"); }
Status decodeLeaf(const Node& n, float& out, Decoder& d) { return decodeFloat(n, out, d, "float32"); }

Status decodeLeaf(const Node& n, Time& out, Decoder&) {
  if (n.isNull()) return ok();
  static const std::string kQuotedLayout = "\"" + std::string(kRFC3339) + "\"";
  auto t = parseTime(kQuotedLayout, n.raw());
  if (!t) {
    out = Time();
    return fail(std::move(t).error());
  }
  out = *t;
  return ok();
}

template <class Out>
Status decodeAny(const Node&, Out& out, Decoder& d, const J& v) {
  std::string bad;
  Out x;
  if (!toValue(v, x, bad)) {
    d.typeError("number " + bad, "float64");
    return ok();
  }
  out = std::move(x);
  return ok();
}

Status decodeLeaf(const Node& n, Value& out, Decoder& d) { return decodeAny(n, out, d, n.tree()); }
Status decodeLeaf(const Node& n, OrderedValue& out, Decoder& d) {
  return decodeAny(n, out, d, n.tree());
}
}  // namespace detail

}  // namespace qrytide::platform::json
