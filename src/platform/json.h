// The JSON codec every record goes through: the byte-exact conventions the
// peers and the stored files share.
//
// A record declares its keys once, in a hidden friend (or a free function in
// the record's namespace) found by argument-dependent lookup:
//
//   struct Rule {
//     std::string name;
//     std::uint16_t port = 0;
//     std::vector<std::string> tags;
//     friend constexpr auto jsonFields(json::Tag<Rule>) {
//       return json::fields(json::field("name", &Rule::name),
//                           json::field("port", &Rule::port, json::omitEmpty),
//                           json::field("tags", &Rule::tags));
//     }
//   };
//   std::string text = json::encode(rule);        // {"name":"a","tags":null}\n
//   std::string pretty = json::encodeIndent(rule); // tab-indented, no final newline
//   Status st = json::decode(text, rule);         // replaces only the keys present
//
// Writing: keys in declared order; a field marked omitEmpty is left out when
// it is false, 0, "", an empty list or map, or an absent optional/pointer
// (records and times are never empty). Text escapes <, >, &, U+2028 and
// U+2029 as \u003c ... and replaces invalid UTF-8 with \ufffd. An empty
// std::vector or std::map is written as null, like an unset list; wrap it in
// std::optional to write "none" as null and "empty" as [] or {}. Numbers are
// written as the shortest text that reads back; NaN and infinities as null.
// A Time is RFC 3339 text with the fraction trimmed, a Duration a number of
// nanoseconds.
//
// Reading: each key of the object is matched to a field exactly or, failing
// that, ignoring ASCII case; unknown keys are ignored. null leaves a scalar,
// text, time or record field unchanged and empties a list, map, optional or
// pointer field. A value of the wrong JSON type, a number out of the field's
// range or a fraction for an integer fails the decoding with a text such as
// "json: cannot unmarshal number 65536 into Go struct field Rule.port of type
// uint16"; the other fields are still read, and the first such error is
// returned. A list read takes the array's length, its present elements read
// into; a map read adds to the map.
//
// Custom shapes: a type with its own JSON form supplies, next to the type
// (found by argument-dependent lookup),
//   void jsonEncode(json::Writer& w, const UID& v);        // writes one value
//   Status jsonDecode(const json::Node& n, UID& v);        // sees null too
//   bool jsonIsEmpty(const UID& v);                        // optional, for omitEmpty
// A decoding error from jsonDecode stops the decoding and is returned as is.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/timefmt.h"

namespace qrytide::platform::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

template <class T>
struct Tag {};

// ---------------------------------------------------------------- field tables

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};

// The Go type of a field's integers where the C++ type would name another in
// error texts: a Go `int` field (64 bits on the peers, held in a C++ int
// here) is declared with goInt, so that errors read "of type int" ("[]int"
// for a list) and not "int32".
struct GoType {
  std::string_view integer;
};
inline constexpr GoType goInt{"int"};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty = false;
  std::string_view goInteger = {};
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, OmitEmpty) {
  return {key, member, true};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, GoType go) {
  return {key, member, false, go.integer};
}
template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, OmitEmpty, GoType go) {
  return {key, member, true, go.integer};
}
template <class... F>
constexpr std::tuple<F...> fields(F... f) {
  return {f...};
}


// ---------------------------------------------------------------- writing

// Writes one JSON value, compact or tab-indented, with the codec's escaping.
class Writer {
 public:
  explicit Writer(bool indent = false) : indent_(indent) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void number32(float v);
  void string(std::string_view s);
  void time(const Time& t);
  void beginObject();
  void key(std::string_view k);
  void endObject();
  void beginArray();
  void endArray();
  void value(const Value& v);
  void value(const OrderedValue& v);

  std::string& text() { return out_; }
  // The first value that has no JSON form (a time whose year is outside 0
  // to 9999), as Go's encoder reports it; the text is then not to be used.
  const std::optional<Error>& error() const { return error_; }

 private:
  void element();  // separator and indentation before a value
  void newline(int depth);

  std::string out_;
  std::optional<Error> error_;
  bool indent_;
  bool first_ = true;
  bool afterKey_ = false;
  int depth_ = 0;
};

// JSON string text of s with the codec's escaping, quotes included.
std::string quoteString(std::string_view s);

// ---------------------------------------------------------------- reading

// A read-only view of one parsed JSON value. Numbers keep their literal text.
class Node {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  explicit Node(const OrderedValue& v) : v_(&v) {}
  Kind kind() const;
  bool isNull() const { return kind() == Kind::null; }
  bool boolean() const;
  std::string_view string() const;
  std::string_view number() const;  // the literal, such as "1.50"
  std::size_t size() const;         // elements or members
  Node operator[](std::size_t i) const;   // array element
  std::string_view key(std::size_t i) const;  // object member name
  Node member(std::size_t i) const;           // object member value
  // The value as compact JSON text ("null", "\"ab\"", "12").
  std::string raw() const;
  // "object", "array", "string", "number" or "bool", as errors name them.
  std::string_view kindName() const;
  // The parsed tree itself; numbers in it are binary values holding their literal.
  const OrderedValue& tree() const { return *v_; }

 private:
  const OrderedValue* v_;
};

// Bounds on one decoding of text from a peer: the parsed tree and the values
// read into (list elements, map entries, texts) count against one budget of
// bytes, so a small text of many tiny items cannot build a huge value. Zero:
// no bound.
struct DecodeLimits {
  std::size_t maxBytes = 0;
};

// The state of one decoding: where it is, for error texts, the first error
// of a mistyped value, and what remains of its budget.
class Decoder {
 public:
  void typeError(std::string_view what, std::string_view goType);
  std::optional<Error>& saved() { return saved_; }
  // Counts n bytes of the value being built against the budget; fails with
  // the limit's error once it would be exceeded.
  Status charge(std::size_t n);
  // The budget left after parsing (limit: the whole budget, for error texts).
  void setBudget(std::size_t remaining, std::size_t limit) {
    budget_ = remaining;
    limit_ = limit;
  }

  // The Go name of the integers of the field being read, when it has one.
  std::string_view goInteger() const { return goInteger_; }

  // Entering a field of a record, left when the scope ends.
  class FieldScope {
   public:
    FieldScope(Decoder& d, std::string_view structName, std::string_view key, std::string_view goInteger = {});
    ~FieldScope();
    FieldScope(const FieldScope&) = delete;
    FieldScope& operator=(const FieldScope&) = delete;

   private:
    Decoder& d_;
    std::string_view prevStruct_;
    std::string_view prevInteger_;
  };

 private:
  std::optional<Error> saved_;
  std::optional<std::size_t> budget_;
  std::size_t limit_ = 0;
  std::string_view struct_;
  std::string_view goInteger_;
  std::vector<std::string_view> path_;
};

template <class T>
concept Record = requires { jsonFields(Tag<T>{}); };
template <class T>
concept CustomEncode = requires(Writer& w, const T& v) { jsonEncode(w, v); };
template <class T>
concept CustomDecode = requires(const Node& n, T& v) {
  { jsonDecode(n, v) } -> std::same_as<Status>;
};

// One parsed JSON text, owning the values its Nodes view.
class Document {
 public:
  // Fails with a syntax error text ("unexpected end of JSON input",
  // "invalid character 'x' looking for beginning of value").
  static Result<Document> parse(std::string_view text);
  // The first JSON value of the text, as a stream decoder reads it: what
  // follows the value is left alone. White space alone fails with "EOF", a
  // value cut off by the end of the text with "unexpected EOF". With a
  // budget, the tree is counted against *budget.
  static Result<Document> parseFirst(std::string_view text, std::size_t* budget = nullptr, std::size_t limit = 0);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  Node root() const { return Node(*v_); }

 private:
  Document();
  std::unique_ptr<OrderedValue> v_;
};

namespace detail {

// The first field whose key equals `key`, else the first equal ignoring case
// as Go folds it: ASCII letters in either case, and for the keys' k and s
// also the Kelvin sign and the long s (the keys are ASCII).
int matchField(std::span<const std::string_view> keys, std::string_view key);
std::string typeNameFromSignature(std::string_view signature, bool qualified);

// "Rule", or with its innermost namespace "wirlet.Rule".
template <class T>
std::string recordName(bool qualified) {
  return typeNameFromSignature(__PRETTY_FUNCTION__, qualified);
}

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class E, class C, class A>
struct IsMap<std::map<std::string, E, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};

template <class T>
constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The name a value's type has in error texts ("uint16", "[]string"); a
// field's Go integer name, when given, names its integers.
template <class T>
std::string goTypeName(std::string_view integer = {}) {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kInteger<T>) {
    if (!integer.empty()) return std::string(integer);
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    return "time.Duration";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>(integer);
  } else if constexpr (IsMap<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>(integer);
  } else if constexpr (IsOptional<T>::value) {
    return "*" + goTypeName<typename T::value_type>(integer);
  } else if constexpr (IsShared<T>::value) {
    return "*" + goTypeName<std::remove_const_t<typename T::element_type>>(integer);
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>) {
    return "interface {}";
  } else {
    return recordName<T>(true);
  }
}
}  // namespace detail

// ---------------------------------------------------------------- leaves (json.cpp)

namespace detail {
Status decodeSigned(const Node& n, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view goType, Decoder& d, bool& assigned);
Status decodeUnsigned(const Node& n, std::uint64_t& out, std::uint64_t max, std::string_view goType,
                      Decoder& d, bool& assigned);
Status decodeLeaf(const Node& n, bool& out, Decoder& d);
Status decodeLeaf(const Node& n, std::string& out, Decoder& d);
Status decodeLeaf(const Node& n, double& out, Decoder& d);
Status decodeLeaf(const Node& n, float& out, Decoder& d);
Status decodeLeaf(const Node& n, Time& out, Decoder& d);
Status decodeLeaf(const Node& n, Value& out, Decoder& d);
Status decodeLeaf(const Node& n, OrderedValue& out, Decoder& d);
bool isEmptyLeaf(const Value& v);
bool isEmptyLeaf(const OrderedValue& v);
}  // namespace detail

// ---------------------------------------------------------------- encoding

template <class T>
void encodeValue(Writer& w, const T& v);

namespace detail {

template <class T>
void encodeList(Writer& w, const T& v, bool nullWhenEmpty) {
  if (v.empty() && nullWhenEmpty) return w.null();
  w.beginArray();
  for (const auto& e : v) encodeValue(w, e);
  w.endArray();
}

template <class T>
void encodeMap(Writer& w, const T& v, bool nullWhenEmpty) {
  if (v.empty() && nullWhenEmpty) return w.null();
  w.beginObject();
  for (const auto& [k, e] : v) {
    w.key(k);
    encodeValue(w, e);
  }
  w.endObject();
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (requires { jsonIsEmpty(v); }) {
    return jsonIsEmpty(v);
  } else if constexpr (CustomEncode<T> || Record<T> || std::is_same_v<T, Time>) {
    return false;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>) {
    return isEmptyLeaf(v);
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsShared<T>::value) {
    return v == nullptr;
  } else {
    return v.empty();
  }
}

template <class R>
void encodeRecord(Writer& w, const R& r) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          const auto& m = r.*(fd.member);
          if (fd.omitEmpty && isEmpty(m)) return;
          w.key(fd.key);
          encodeValue(w, m);
        };
        (one(f), ...);
      },
      jsonFields(Tag<R>{}));
  w.endObject();
}

}  // namespace detail

template <class T>
void encodeValue(Writer& w, const T& v) {
  using namespace detail;
  if constexpr (CustomEncode<T>) {
    jsonEncode(w, v);
  } else if constexpr (Record<T>) {
    encodeRecord(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (kInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsignedInteger(v);
    }
  } else if constexpr (std::is_enum_v<T>) {
    encodeValue(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.number32(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.time(v);
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.integer(v.count());
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, OrderedValue>) {
    w.value(v);
  } else if constexpr (IsVector<T>::value) {
    encodeList(w, v, true);
  } else if constexpr (IsMap<T>::value) {
    encodeMap(w, v, true);
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    if (!v) return w.null();
    if constexpr (IsVector<E>::value) {
      encodeList(w, *v, false);
    } else if constexpr (IsMap<E>::value) {
      encodeMap(w, *v, false);
    } else {
      encodeValue(w, *v);
    }
  } else if constexpr (IsShared<T>::value) {
    if (!v) return w.null();
    encodeValue(w, *v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form: declare jsonFields or jsonEncode for this type");
  }
}

// One value followed by "\n", as a stream encoder writes it.
template <class T>
std::string encode(const T& v) {
  Writer w(false);
  encodeValue(w, v);
  w.text() += '\n';
  return std::move(w.text());
}

// Pretty form: one tab per level, "key": value, no final newline.
template <class T>
std::string encodeIndent(const T& v) {
  Writer w(true);
  encodeValue(w, v);
  return std::move(w.text());
}

// encode and encodeIndent, failing where Go's encoder fails: a value with no
// JSON form, such as a time whose year is outside 0 to 9999 ("json: error
// calling MarshalJSON for type time.Time: ..."). What is sent or stored goes
// through these; encode serves values that have a form whatever they hold.
template <class T>
Result<std::string> marshal(const T& v) {
  Writer w(false);
  encodeValue(w, v);
  if (w.error()) return fail(*w.error());
  w.text() += '\n';
  return std::move(w.text());
}
template <class T>
Result<std::string> marshalIndent(const T& v) {
  Writer w(true);
  encodeValue(w, v);
  if (w.error()) return fail(*w.error());
  return std::move(w.text());
}

// ---------------------------------------------------------------- decoding

template <class T>
Status decodeValue(const Node& n, T& v, Decoder& d);

namespace detail {

template <class R>
Status decodeRecord(const Node& n, R& r, Decoder& d) {
  if (n.isNull()) return ok();
  if (n.kind() != Node::Kind::object) {
    d.typeError(n.kindName(), goTypeName<R>());
    return ok();
  }
  static constexpr auto kFields = jsonFields(Tag<R>{});
  static constexpr auto kKeys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, kFields);
  static_assert(std::ranges::all_of(kKeys, [](std::string_view k) {
                  return std::ranges::all_of(k, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
                }),
                "JSON keys are ASCII: the case-insensitive match folds ASCII keys only");
  static constexpr auto kIntegers = std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.goInteger...}; }, kFields);
  static const std::string structName = recordName<R>(false);
  for (std::size_t i = 0; i < n.size(); ++i) {
    int index = matchField(kKeys, n.key(i));
    if (index < 0) continue;
    Node value = n.member(i);
    Decoder::FieldScope scope(d, structName, kKeys[index], kIntegers[index]);
    Status st = ok();
    std::size_t at = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (static_cast<int>(at++) == index) st = decodeValue(value, r.*(fd.member), d);
          };
          (one(f), ...);
        },
        kFields);
    QRY_CHECK(st);
  }
  return ok();
}

}  // namespace detail

template <class T>
Status decodeValue(const Node& n, T& v, Decoder& d) {
  using namespace detail;
  using Kind = Node::Kind;
  if constexpr (CustomDecode<T>) {
    return jsonDecode(n, v);
  } else if constexpr (Record<T>) {
    return decodeRecord(n, v, d);
  } else if constexpr (kInteger<T>) {
    bool assigned = false;
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      QRY_CHECK(decodeSigned(n, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             goTypeName<T>(d.goInteger()), d, assigned));
      if (assigned) v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      QRY_CHECK(decodeUnsigned(n, x, std::numeric_limits<T>::max(), goTypeName<T>(d.goInteger()), d, assigned));
      if (assigned) v = static_cast<T>(x);
    }
    return ok();
  } else if constexpr (std::is_same_v<T, Duration>) {
    std::int64_t x = 0;
    bool assigned = false;
    QRY_CHECK(decodeSigned(n, x, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max(), "time.Duration", d, assigned));
    if (assigned) v = Duration::nanoseconds(x);
    return ok();
  } else if constexpr (std::is_enum_v<T>) {
    auto x = static_cast<std::underlying_type_t<T>>(v);
    QRY_CHECK(decodeValue(n, x, d));
    v = static_cast<T>(x);
    return ok();
  } else if constexpr (IsVector<T>::value) {
    if (n.isNull()) {
      v.clear();
      return ok();
    }
    if (n.kind() != Kind::array) {
      d.typeError(n.kindName(), goTypeName<T>(d.goInteger()));
      return ok();
    }
    // Elements already present are read into, as a slice's are.
    if (n.size() > v.size()) QRY_CHECK(d.charge((n.size() - v.size()) * sizeof(typename T::value_type)));
    v.resize(n.size());
    for (std::size_t i = 0; i < n.size(); ++i) QRY_CHECK(decodeValue(n[i], v[i], d));
    return ok();
  } else if constexpr (IsMap<T>::value) {
    if (n.isNull()) {
      v.clear();
      return ok();
    }
    if (n.kind() != Kind::object) {
      d.typeError(n.kindName(), goTypeName<T>(d.goInteger()));
      return ok();
    }
    for (std::size_t i = 0; i < n.size(); ++i) {
      QRY_CHECK(d.charge(sizeof(typename T::value_type) + n.key(i).size()));
      typename T::mapped_type e{};
      QRY_CHECK(decodeValue(n.member(i), e, d));
      v.insert_or_assign(std::string(n.key(i)), std::move(e));
    }
    return ok();
  } else if constexpr (IsOptional<T>::value) {
    if (n.isNull()) {
      v.reset();
      return ok();
    }
    if (!v) v.emplace();
    return decodeValue(n, *v, d);
  } else if constexpr (IsShared<T>::value) {
    if (n.isNull()) {
      v.reset();
      return ok();
    }
    using E = std::remove_const_t<typename T::element_type>;
    QRY_CHECK(d.charge(sizeof(E)));
    auto fresh = v ? std::make_shared<E>(*v) : std::make_shared<E>();
    QRY_CHECK(decodeValue(n, *fresh, d));
    v = std::move(fresh);
    return ok();
  } else {
    return decodeLeaf(n, v, d);
  }
}

namespace detail {
template <class T>
Status decodeDocument(const Document& doc, T& v, Decoder& d) {
  QRY_CHECK(decodeValue(doc.root(), v, d));
  if (d.saved()) return fail(std::move(*d.saved()));
  return ok();
}
}  // namespace detail

// Reads one JSON text (surrounding white space allowed) into v.
template <class T>
Status decode(std::string_view text, T& v) {
  QRY_TRY(auto doc, Document::parse(text));
  Decoder d;
  return detail::decodeDocument(doc, v, d);
}

// Reads the first JSON value of the text into v, as a stream decoder does
// (see Document::parseFirst), within the limits.
template <class T>
Status decodeFirst(std::string_view text, T& v, DecodeLimits limits = {}) {
  std::size_t budget = limits.maxBytes;
  std::size_t* counted = limits.maxBytes ? &budget : nullptr;
  QRY_TRY(auto doc, Document::parseFirst(text, counted, limits.maxBytes));
  Decoder d;
  if (counted) d.setBudget(budget, limits.maxBytes);
  return detail::decodeDocument(doc, v, d);
}

// Reads one JSON text into a new value.
template <class T>
Result<T> decodeAs(std::string_view text) {
  T v{};
  QRY_CHECK(decode(text, v));
  return v;
}

}  // namespace qrytide::platform::json
