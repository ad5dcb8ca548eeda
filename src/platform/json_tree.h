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
Status parse(std::string_view text, OrderedValue& out);

}  // namespace qrytide::platform::json::tree
