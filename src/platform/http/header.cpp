#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <span>

namespace qrytide::platform::http {

namespace {

constexpr auto kTokenBytes = [] {
  std::array<bool, 256> t{};
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  for (int c = 0x21; c < 0x7f; ++c) t[c] = kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();

bool allTokenBytes(std::string_view key) {
  for (unsigned char c : key) {
    if (!kTokenBytes[c]) return false;
  }
  return true;
}

// Whether canonicalHeaderKey would return the key as it is (the keys the
// code names are written so), so that a lookup needs no copy.
bool isCanonical(std::string_view key) {
  if (!allTokenBytes(key)) return true;
  bool upper = true;
  for (char c : key) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// The canonical key, in `scratch` when it differs from the key.
std::string_view canonicalView(std::string_view key, std::string& scratch) {
  if (isCanonical(key)) return key;
  scratch = canonicalHeaderKey(key);
  return scratch;
}

}  // namespace

bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

std::string canonicalHeaderKey(std::string_view key) {
  if (!allTokenBytes(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool headerHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto part = trimBlanks(value.substr(0, comma));
    if (equalFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Header::Entry* Header::find(std::string_view canonical) {
  auto it = index_.find(canonical);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const Header::Entry* Header::find(std::string_view canonical) const {
  return const_cast<Header*>(this)->find(canonical);
}

std::string_view Header::get(std::string_view key) const {
  const auto* v = values(key);
  return v && !v->empty() ? std::string_view(v->front()) : std::string_view();
}

const std::vector<std::string>* Header::values(std::string_view key) const {
  std::string scratch;
  const Entry* e = find(canonicalView(key, scratch));
  return e ? &e->second : nullptr;
}

void Header::set(std::string_view key, std::string value) {
  auto k = canonicalHeaderKey(key);
  if (Entry* e = find(k)) {
    e->second.assign(1, std::move(value));
    return;
  }
  index_.emplace(k, entries_.size());
  entries_.emplace_back(std::move(k), std::vector<std::string>{std::move(value)});
}

void Header::add(std::string_view key, std::string value) {
  auto k = canonicalHeaderKey(key);
  if (Entry* e = find(k)) {
    e->second.push_back(std::move(value));
    return;
  }
  index_.emplace(k, entries_.size());
  entries_.emplace_back(std::move(k), std::vector<std::string>{std::move(value)});
}

void Header::del(std::string_view key) {
  std::string scratch;
  auto it = index_.find(canonicalView(key, scratch));
  if (it == index_.end()) return;
  const std::size_t at = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  for (std::size_t i = at; i < entries_.size(); ++i) index_[entries_[i].first] = i;
}

void Header::write(std::string& out, std::initializer_list<std::string_view> exclude) const {
  // The usual few fields are sorted on the stack.
  constexpr std::size_t kOnStack = 32;
  const Entry* onStack[kOnStack];
  std::vector<const Entry*> onHeap;
  if (entries_.size() > kOnStack) onHeap.resize(entries_.size());
  const Entry** sorted = entries_.size() > kOnStack ? onHeap.data() : onStack;
  std::size_t n = 0;
  for (const auto& e : entries_) {
    if (std::find(exclude.begin(), exclude.end(), e.first) == exclude.end()) sorted[n++] = &e;
  }
  std::sort(sorted, sorted + n, [](const Entry* a, const Entry* b) { return a->first < b->first; });
  for (const Entry* e : std::span(sorted, n)) {
    for (const auto& v : e->second) {
      out += e->first;
      out += ": ";
      for (char c : trimBlanks(v)) out += (c == '\r' || c == '\n') ? ' ' : c;
      out += "\r\n";
    }
  }
}

}  // namespace qrytide::platform::http
