/*
 * Turns the text of a DNS-over-HTTPS JSON answer into a Response by walking tables that pair each
 * key with a setter. decodeResponse parses the body and hands the root to readObject, which finds
 * the table entry for a key and runs its setter. Setters check the JSON type before writing
 * through a reference into the record being filled; list setters call back into readObject for
 * their elements. The first failed setter ends the walk, and its error becomes the result of the
 * whole decode.
 */
#include "doh/response_json.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <fmt/format.h>

namespace qrytide::doh {

namespace {

using nlohmann::json;
using Setter = std::function<platform::Status(const json&)>;
// The setter holds a reference to its target, so a table must not outlive the record it fills;
// here each table lives only for one readObject call.
struct Field {
  const char* key;
  Setter set;
};

// A string under "TTL" reads "json: cannot unmarshal string into Go struct field Answer.TTL".
platform::Error typeError(const json& v, std::string_view record, std::string_view key) {
  return platform::Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{}",
                                     v.is_number() ? "number" : v.type_name(), record, key));
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

platform::Status readObject(const json& obj, std::string_view record, const std::vector<Field>& fields) {
  // A null in place of an object succeeds and leaves the record at its defaults, so the body
  // "null" decodes to a default Response.
  if (obj.is_null()) return platform::ok();
  if (!obj.is_object()) return platform::fail(fmt::format("json: cannot unmarshal {} into Go value of type doh.{}", obj.type_name(), record));
  for (const auto& [key, value] : obj.items()) {
    const Field* f = nullptr;
    for (const auto& c : fields)
      if (key == c.key) f = &c;
    // Tried only when no key matched exactly; the first entry in table order wins. Both spellings
    // in one object set the same field, and items() runs in sorted order: {"Status":0,"status":3}
    // ends with 3.
    if (!f)
      for (const auto& c : fields)
        if (!f && equalFold(key, c.key)) f = &c;
    if (!f || value.is_null()) continue;
    QRY_CHECK(f->set(value));
  }
  return platform::ok();
}

Setter intField(int& out, std::string_view record, std::string_view key) {
  return [&out, record, key](const json& v) -> platform::Status {
    if (v.is_number_integer()) {
      // Unsigned values are compared as unsigned 64-bit, since a huge one read as signed could
      // turn negative and pass. 2147483647 fits, 2147483648 does not, and 3.0 never gets here
      // because it is a float.
      auto fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                                         : v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                               v.get<std::int64_t>() <= std::numeric_limits<int>::max();
      if (fits) {
        out = static_cast<int>(v.get<std::int64_t>());
        return platform::ok();
      }
    }
    return platform::fail(typeError(v, record, key));
  };
}

Setter boolField(bool& out, std::string_view record, std::string_view key) {
  return [&out, record, key](const json& v) -> platform::Status {
    if (!v.is_boolean()) return platform::fail(typeError(v, record, key));
    out = v.get<bool>();
    return platform::ok();
  };
}

Setter textField(std::string& out, std::string_view record, std::string_view key) {
  return [&out, record, key](const json& v) -> platform::Status {
    if (!v.is_string()) return platform::fail(typeError(v, record, key));
    out = v.get<std::string>();
    return platform::ok();
  };
}

template <class T, class Fill>
Setter listField(std::vector<T>& out, std::string_view record, std::string_view key, Fill fill) {
  return [&out, record, key, fill](const json& v) -> platform::Status {
    if (!v.is_array()) return platform::fail(typeError(v, record, key));
    // A list replaces what an earlier key with another spelling stored, instead of adding to it.
    out.clear();
    for (const auto& e : v) {
      T item;
      QRY_CHECK(fill(e, item));
      out.push_back(std::move(item));
    }
    return platform::ok();
  };
}

platform::Status readQuestion(const json& v, Question& q) {
  return readObject(v, "Question", {{"name", textField(q.Name, "Question", "name")},
                                    {"int", intField(q.Type, "Question", "int")}});
}

platform::Status readAnswer(const json& v, Answer& a) {
  return readObject(v, "Answer", {{"Name", textField(a.Name, "Answer", "Name")},
                                  {"Type", intField(a.Type, "Answer", "Type")},
                                  {"TTL", intField(a.TTL, "Answer", "TTL")},
                                  {"Data", textField(a.Data, "Answer", "Data")}});
}

}  // namespace

platform::Result<Response> decodeResponse(std::string_view body) {
  // With exceptions turned off, malformed or empty input yields a discarded value, tested next.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded()) return platform::fail("invalid JSON in the DNS-over-HTTPS answer");
  Response r;
  QRY_CHECK(readObject(doc, "Response",
                       {{"Status", intField(r.Status, "Response", "Status")},
                        {"RC", boolField(r.RC, "Response", "RC")},
                        {"RD", boolField(r.RD, "Response", "RD")},
                        {"RA", boolField(r.RA, "Response", "RA")},
                        {"AD", boolField(r.AD, "Response", "AD")},
                        {"CD", boolField(r.CD, "Response", "CD")},
                        {"Question", listField(r.Questions, "Response", "Question", readQuestion)},
                        {"Answer", listField(r.Answers, "Response", "Answer", readAnswer)}}));
  return r;
}

}  // namespace qrytide::doh
