// HTTP header maps with canonical keys ("content-type" is kept as
// "Content-Type"), several values per key, and the wire form sorted by key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qrytide::platform::http {

// "content-type" -> "Content-Type"; a key holding a space or a byte that is not
// a token byte is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// True for the bytes allowed in a header name or a cookie name.
bool isTokenByte(unsigned char c);

class Header {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // The first value, or empty text.
  std::string_view get(std::string_view key) const;
  // Every value, or none.
  const std::vector<std::string>* values(std::string_view key) const;
  bool has(std::string_view key) const { return values(key) != nullptr; }
  void set(std::string_view key, std::string value);
  void add(std::string_view key, std::string value);
  void del(std::string_view key);
  void clear() {
    entries_.clear();
    index_.clear();
  }
  bool empty() const { return entries_.empty(); }

  // Entries in the order their keys were first added.
  const std::vector<Entry>& entries() const { return entries_; }

  // "Key: value\r\n" for every value, keys sorted, line breaks inside values
  // written as spaces, surrounding blanks trimmed; keys in `exclude` left out.
  void write(std::string& out, std::initializer_list<std::string_view> exclude = {}) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  Entry* find(std::string_view canonical);
  const Entry* find(std::string_view canonical) const;
  // Entries in arrival order (the writer and callers iterate them), and each
  // canonical key's place among them, so that adding and finding a field take
  // about constant time however many fields a request has.
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// Case-insensitive ASCII comparison.
bool equalFold(std::string_view a, std::string_view b);
// Whether a comma-separated header value lists the token (any case).
bool headerHasToken(std::string_view value, std::string_view token);
// Blanks (space, tab, CR, LF) trimmed from both ends.
std::string_view trimBlanks(std::string_view s);

}  // namespace qrytide::platform::http
