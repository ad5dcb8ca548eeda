// Inside the JSON codec: the parsed tree and its number nodes. Used by the
// codec's own .cpp files only.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "platform/json.h"

namespace qrytide::platform::json::tree {

// Numbers are kept as their literal text in a binary node, a kind JSON text
// never produces, so that range and fraction checks see what was written.
inline OrderedValue numberNode(std::string_view literal) {
  return OrderedValue::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()));
}
inline std::string_view numberText(const OrderedValue& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Parses one JSON text. Object members stay in document order, repeated keys
// included; strings with invalid UTF-8 or lone surrogates read them as U+FFFD.
// Errors are the texts of a Go-style scanner ("invalid character 'x' after
// object key", "unexpected end of JSON input").
//
// With `first`, only the first value is read, as a stream decoder reads it:
// what follows is left alone, a text of white space alone fails with "EOF"
// and a value cut off by the end with "unexpected EOF". With a budget, the
// tree's bytes are counted against it (*budget is what remains) and a tree
// that would outgrow it fails with the limit's error.
struct ParseOptions {
  bool first = false;
  std::size_t* budget = nullptr;
  std::size_t limit = 0;  // for the error text
};
Status parse(std::string_view text, OrderedValue& out, const ParseOptions& options = {});

// "json: decoding would build more than N bytes"
Error limitError(std::size_t limit);

}  // namespace qrytide::platform::json::tree
