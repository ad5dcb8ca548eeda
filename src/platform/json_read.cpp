// Reading side of the JSON codec: parsing into a tree that keeps number
// literals, key matching, error texts and the leaf conversions.
#include <charconv>
#include "platform/json_tree.h"

namespace qrytide::platform::json {

namespace {

using J = OrderedValue;

void appendRaw(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::binary: out.append(tree::numberText(v)); return;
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
    // In a tree built by the parser, object is the one kind left at this point.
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

// True only if the literal is in range and used up to its last byte. "1.5" read as an integer
// stops at the point and is refused, yet out then already holds 1, so callers pass a scratch
// variable and copy it on success.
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
      std::string_view lit = tree::numberText(v);
      std::int64_t i = 0;
      std::uint64_t u = 0;
      double f = 0;
      // The order decides the type. 5 becomes a signed integer, 18446744073709551615 fits only the
      // unsigned one, and 1.5, 1e3 or a still longer integer becomes a double. 1e999 fits none of
      // them and fails.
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
        // out is left half filled on failure, which is why decodeAny converts into a temporary.
        if (!toValue(e, x, badNumber)) return false;
        out.push_back(std::move(x));
      }
      return true;
    case nlohmann::json::value_t::object:
      out = Out::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Out x;
        if (!toValue(it.value(), x, badNumber)) return false;
        // Assignment by key means a repeated key ends with its last value, although the parsed
        // tree keeps every occurrence.
        out[it.key()] = std::move(x);
      }
      return true;
    case nlohmann::json::value_t::string: out = v.get_ref<const std::string&>(); return true;
    case nlohmann::json::value_t::boolean: out = v.get<bool>(); return true;
    default: out = nullptr; return true;
  }
}

// Touches A to Z alone and takes no account of the locale; bytes of multi-byte characters pass
// through unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An ASCII field key against a document's key: letters match in either case,
// and a k or s of the field also matches the Kelvin sign (U+212A) or the long
// s (U+017F), the two non-ASCII letters that fold to ASCII ones.
bool foldEqual(std::string_view field, std::string_view key) {
  // Three and two bytes long in UTF-8, hence the prefix sizes below: one field letter can use up
  // several bytes of the key.
  static constexpr std::string_view kKelvin = "\u212a", kLongS = "\u017f";
  for (char f : field) {
    if (key.empty()) return false;
    const char lf = asciiLower(f);
    if (static_cast<unsigned char>(key.front()) < 0x80) {
      if (lf != asciiLower(key.front())) return false;
      key.remove_prefix(1);
    } else if (lf == 'k' && key.starts_with(kKelvin)) {
      key.remove_prefix(kKelvin.size());
    } else if (lf == 's' && key.starts_with(kLongS)) {
      key.remove_prefix(kLongS.size());
    } else {
      return false;
    }
  }
  // Leftover bytes mean a longer key: field "name" does not match "names".
  return key.empty();
}

}  // namespace

// ---------------------------------------------------------------- Document

Document::Document() : v_(std::make_unique<OrderedValue>()) {}
// The tree lives on the heap and a move hands over just its pointer, so it stays at the same
// address.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// The whole text must be one value, and its size is not counted against a budget.
Result<Document> Document::parse(std::string_view text) {
  Document doc;
  QRY_CHECK(tree::parse(text, *doc.v_));
  return doc;
}

// Text after the first value is left unread. The parser subtracts from *budget directly, so the
// caller sees what remains and can go on spending the same budget while decoding.
Result<Document> Document::parseFirst(std::string_view text, std::size_t* budget, std::size_t limit) {
  Document doc;
  QRY_CHECK(tree::parse(text, *doc.v_, tree::ParseOptions{.first = true, .budget = budget, .limit = limit}));
  return doc;
}

// ---------------------------------------------------------------- Node

Node::Kind Node::kind() const {
  switch (v_->type()) {
    case nlohmann::json::value_t::boolean: return Kind::boolean;
    // Number literals are stored in binary nodes by the parser, so that kind stands for a number
    // throughout this class.
    case nlohmann::json::value_t::binary: return Kind::number;
    case nlohmann::json::value_t::string: return Kind::string;
    case nlohmann::json::value_t::array: return Kind::array;
    case nlohmann::json::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

// False for other kinds too; check kind() to tell them from a real false.
bool Node::boolean() const { return v_->is_boolean() && v_->get<bool>(); }

// The view points into the tree and must not outlive it. Another kind gives an empty view, the
// same as an empty string does.
std::string_view Node::string() const {
  if (!v_->is_string()) return {};
  return v_->get_ref<const std::string&>();
}

std::string_view Node::number() const { return v_->is_binary() ? tree::numberText(*v_) : std::string_view(); }

std::size_t Node::size() const { return v_->is_array() || v_->is_object() ? v_->size() : 0; }

// Needs an array node and an index below size().
Node Node::operator[](std::size_t i) const { return Node((*v_)[i]); }

// Members are reached by position rather than by name, so each occurrence of a repeated key can be
// visited. The node must be an object and i below size().
std::string_view Node::key(std::size_t i) const {
  return (v_->get_ref<const J::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
}

Node Node::member(std::size_t i) const { return Node((v_->get_ref<const J::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second); }

std::string Node::raw() const {
  std::string out;
  appendRaw(out, *v_);
  return out;
}

// These words end up in the texts of typeError, where a boolean is called "bool".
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
  // The first mismatch wins. The leaf decoders record it here and still return ok, so the
  // remaining fields are filled in before the error comes to light.
  if (saved_) return;
  std::string text = "json: cannot unmarshal " + std::string(what);
  // With struct T and the keys a and b open, a string met where int64 is wanted reads: json:
  // cannot unmarshal string into Go struct field T.a.b of type int64.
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

// Running out of budget is returned as a failure at once, unlike a type mismatch, which is merely
// noted.
Status Decoder::charge(std::size_t n) {
  if (!budget_) return ok();
  if (n > *budget_) return fail(tree::limitError(limit_));
  *budget_ -= n;
  return ok();
}

// Keeps the outer struct name and integer type while one field is decoded, and adds the field's
// key to the path that typeError prints.
Decoder::FieldScope::FieldScope(Decoder& d, std::string_view structName, std::string_view key,
                                std::string_view goInteger)
    : d_(d), prevStruct_(d.struct_), prevInteger_(d.goInteger_) {
  d.struct_ = structName;
  d.goInteger_ = goInteger;
  d.path_.push_back(key);
}

// Pops the last key, so scopes have to end in the reverse of the order they began.
Decoder::FieldScope::~FieldScope() {
  d_.path_.pop_back();
  d_.struct_ = prevStruct_;
  d_.goInteger_ = prevInteger_;
}

// ---------------------------------------------------------------- helpers

namespace detail {

// Two passes, so that an exact match beats an earlier one that differs in case: with the fields
// "ID" and "id", the key "id" gives 1, not 0. No match gives -1.
int matchField(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (foldEqual(keys[i], key)) return static_cast<int>(i);
  return -1;
}

// Cuts the type name out of a compiler's function signature. From "T = x::a::Foo;" it makes "Foo",
// or "a.Foo" when qualified, keeping just the innermost namespace. Without a "T = " the name is
// "value".
std::string typeNameFromSignature(std::string_view sig, bool qualified) {
  auto start = sig.find("T = ");
  if (start == std::string_view::npos) return "value";
  sig.remove_prefix(start + 4);
  // Ends the name at the close of the parameter list or at the type's own template arguments.
  sig = sig.substr(0, sig.find_first_of(";]<"));
  auto last = sig.rfind("::");
  if (last == std::string_view::npos) return std::string(sig);
  if (!qualified) return std::string(sig.substr(last + 2));
  // The test for 0 keeps last - 1 from wrapping around.
  auto prev = last == 0 ? std::string_view::npos : sig.rfind("::", last - 1);
  std::size_t from = prev == std::string_view::npos ? 0 : prev + 2;
  return std::string(sig.substr(from, last - from)) + "." + std::string(sig.substr(last + 2));
}

// Sets out and assigned on success alone. Null leaves both as they were, and a wrong kind or an
// unfit number is recorded in the decoder while ok is returned.
Status decodeSigned(const Node& n, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view goType, Decoder& d, bool& assigned) {
  if (n.isNull()) return ok();
  if (n.kind() != Node::Kind::number) {
    d.typeError(n.kindName(), goType);
    return ok();
  }
  std::int64_t x = 0;
  // The literal itself must be an integer, so 1.0 and 1e2 are refused as well. With the range -128
  // to 127, 200 is reported as "number 200".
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
  // An unsigned conversion accepts no minus sign, so -1 fails here without a lower bound.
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
    // Charged before the copy is made, on top of what the parser has counted for the tree.
    QRY_CHECK(d.charge(n.string().size()));
    out = n.string();
  } else if (!n.isNull()) {
    d.typeError(n.kindName(), "string");
  }
  return ok();
}

// Converts straight into the target type, so the range is that type's own: 1e39 is fine as a
// double but is reported for a float.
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
  // The layout includes the quotes because raw() returns a string with its quotes. A number or an
  // object thus fails in parseTime and needs no check of its kind.
  static const std::string kQuotedLayout = "\"" + std::string(kRFC3339) + "\"";
  auto t = parseTime(kQuotedLayout, n.raw());
  if (!t) {
    // Differs from the other leaves: a bad time clears the target and is returned as a failure
    // instead of going through typeError.
    out = Time();
    return fail(std::move(t).error());
  }
  out = *t;
  return ok();
}

// Fills a temporary, so out keeps its old value if any number in the tree fits no type. A JSON
// null does replace out here, with a null value, whereas the other leaves skip it.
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
