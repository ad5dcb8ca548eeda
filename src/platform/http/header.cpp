#include "platform/http/header.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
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

// The first block of a map's bytes, and the largest a later one grows to.
constexpr std::size_t kFirstBlock = 512;
constexpr std::size_t kMaxBlock = 64 << 10;
constexpr std::size_t kCopyRoom = 128;
// Entries room is made for at first, and the most found by a scan rather
// than through the index.
constexpr std::size_t kFirstEntries = 8;
constexpr std::size_t kLinearFind = 16;

// A token byte as it is written first in a key or after a hyphen (upper
// case), and elsewhere (lower case); zero for a byte that is not a token byte.
constexpr auto kCanonicalBytes = [] {
  std::array<std::array<char, 256>, 2> t{};
  for (int c = 0; c < 256; ++c) {
    if (!kTokenBytes[c]) continue;
    t[0][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t[1][c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

// canonicalHeaderKey(key) written over `out`, which holds the key as it came
// (and so gets it back when the key has a byte that is not a token byte), in
// one pass over the key.
void writeCanonicalKey(std::string_view key, char* out) {
  const char* as = kCanonicalBytes[0].data();
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = as[static_cast<unsigned char>(key[i])];
    if (c == 0) {
      std::memcpy(out, key.data(), i);
      return;
    }
    out[i] = c;
    as = kCanonicalBytes[c == '-' ? 0 : 1].data();
  }
}

// Keys made canonical before, by their bytes as they came: most keys a
// program sets are a few literals and most a client sends are the usual few,
// so a key is mostly looked up here (one comparison) instead of rewritten
// byte by byte. Slots are picked by length and end bytes; a key that lands
// on a taken slot replaces what it held.
class CanonicalKeys {
 public:
  static constexpr std::size_t kLongest = 31;
  // `key` written canonical over `out` (which holds the key as it came), if
  // it is held; false otherwise.
  bool write(std::string_view key, char* out) const {
    if (key.empty() || key.size() > kLongest) return false;
    const Slot& s = slots_[slotOf(key)];
    if (s.size != key.size() || std::memcmp(s.as, key.data(), key.size()) != 0) return false;
    if (!s.same) std::memcpy(out, s.canonical, key.size());
    return true;
  }
  void keep(std::string_view key, std::string_view canonical) {
    if (key.empty() || key.size() > kLongest) return;
    Slot& s = slots_[slotOf(key)];
    s.size = static_cast<std::uint8_t>(key.size());
    std::memcpy(s.as, key.data(), key.size());
    std::memcpy(s.canonical, canonical.data(), key.size());
    s.same = key == canonical;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct Slot {
    std::uint8_t size = 0;
    bool same = false;
    char as[kLongest] = {};
    char canonical[kLongest] = {};
  };
  static std::size_t slotOf(std::string_view key) {
    const auto first = static_cast<unsigned char>(key.front());
    const auto last = static_cast<unsigned char>(key.back());
    return (key.size() * 7 + first * 3 + last) & (kSlots - 1);
  }
  Slot slots_[kSlots];
};

constinit thread_local CanonicalKeys canonicalKeys;

}  // namespace

bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  writeCanonicalKey(key, out.data());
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

struct Header::Block {
  Block* next;
  std::size_t size;
  std::size_t used;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// What a thread keeps of each recycled size at most.
constexpr std::size_t kKept = 32;

struct Kept {
  struct Stack {
    void* items[kKept];
    std::size_t n = 0;
  };
  Stack lists, blocks;
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() {
    for (Stack* s : {&lists, &blocks}) {
      while (s->n > 0) ::operator delete(s->items[--s->n]);
    }
  }
};

thread_local Kept kept;

// The thread's stack for memory of this size, if it keeps that size.
Kept::Stack* keptFor(std::size_t bytes, std::size_t listBytes, std::size_t blockBytes) {
  if (bytes == listBytes) return &kept.lists;
  if (bytes == blockBytes) return &kept.blocks;
  return nullptr;
}

}  // namespace

void* Header::take(std::size_t bytes) {
  Kept::Stack* s = keptFor(bytes, kFirstEntries * sizeof(Entry), sizeof(Block) + kFirstBlock);
  if (s && s->n > 0) return s->items[--s->n];
  return ::operator new(bytes);
}

void Header::give(void* p, std::size_t bytes) noexcept {
  Kept::Stack* s = keptFor(bytes, kFirstEntries * sizeof(Entry), sizeof(Block) + kFirstBlock);
  if (s && s->n < kKept) {
    s->items[s->n++] = p;
    return;
  }
  ::operator delete(p);
}

std::string_view Header::FieldValues::iterator::operator*() const {
  return at_ == kFirst ? e_->value : h_->extras_[at_].value;
}

Header::FieldValues::iterator& Header::FieldValues::iterator::operator++() {
  at_ = at_ == kFirst ? e_->more : h_->extras_[at_].next;
  return *this;
}

Header::FieldValues::iterator Header::FieldValues::begin() const {
  return e_ ? iterator(h_, e_, kFirst) : end();
}

std::size_t Header::FieldValues::size() const { return e_ ? e_->count : 0; }

std::string_view Header::FieldValues::front() const { return e_ ? e_->value : std::string_view(); }

std::size_t Header::Entries::size() const { return h_->entries_.size(); }

std::uint32_t Header::keyHash(std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c)) * 16777619u;
  return h;
}

Header::~Header() { freeBlocks(); }

Header::Header(const Header& other) { copyFrom(other); }

Header::Header(Header&& other) noexcept { steal(other); }

void Header::steal(Header& other) noexcept {
  other.aboutToChange();
  entries_ = std::move(other.entries_);
  extras_ = std::move(other.extras_);
  index_ = std::move(other.index_);
  blocks_ = std::exchange(other.blocks_, nullptr);
  other.entries_.clear();
  other.extras_.clear();
  other.index_.clear();
}

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  clear();
  copyFrom(other);
  return *this;
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  clear();
  steal(other);
  return *this;
}

void Header::freeBlocks() {
  while (blocks_) {
    Block* next = blocks_->next;
    give(blocks_, sizeof(Block) + blocks_->size);
    blocks_ = next;
  }
}

void Header::clear() {
  aboutToChange();
  entries_.clear();
  extras_.clear();
  index_.clear();
  freeBlocks();
}

std::string_view Header::store(std::string_view text) {
  if (text.empty()) return {};
  Block* b = blocks_;
  if (!b || b->size - b->used < text.size()) {
    const std::size_t next = b ? std::clamp<std::size_t>(b->size * 2, kFirstBlock, kMaxBlock) : kFirstBlock;
    // A piece larger than half a block gets a block of its own behind the
    // current one, which keeps its room for the pieces after it.
    const bool alone = b && text.size() > next / 2;
    const std::size_t size = alone ? text.size() : std::max(next, text.size());
    auto* fresh = static_cast<Block*>(take(sizeof(Block) + size));
    fresh->size = size;
    fresh->used = 0;
    if (alone) {
      fresh->next = b->next;
      b->next = fresh;
    } else {
      fresh->next = b;
      blocks_ = fresh;
    }
    b = fresh;
  }
  char* at = b->data() + b->used;
  b->used += text.size();
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

void Header::copyFrom(const Header& other) {
  std::size_t bytes = 0;
  for (const auto& e : other.entries_) {
    bytes += e.key.size();
    for (auto v : FieldValues(&other, &e)) bytes += v.size();
  }
  if (bytes > 0) {
    // With room for a field or two more: a copy is often added to. A small
    // copy takes a first block (one the thread has kept, mostly).
    bytes = std::max(bytes + kCopyRoom, kFirstBlock);
    auto* b = static_cast<Block*>(take(sizeof(Block) + bytes));
    b->size = bytes;
    b->used = 0;
    b->next = blocks_;
    blocks_ = b;
  }
  auto copy = [&](std::string_view text) {
    if (text.empty()) return std::string_view();
    char* at = blocks_->data() + blocks_->used;
    std::memcpy(at, text.data(), text.size());
    blocks_->used += text.size();
    return std::string_view(at, text.size());
  };
  if (!other.entries_.empty()) entries_.reserve(std::max(other.entries_.size(), kFirstEntries));
  for (const auto& e : other.entries_) {
    Entry& c = entries_.emplace_back(e);
    c.key = copy(e.key);
    c.value = copy(e.value);
    c.more = c.last = kNone;
    for (auto at = e.more; at != kNone; at = other.extras_[at].next) {
      const auto i = static_cast<std::uint32_t>(extras_.size());
      extras_.push_back(Extra{copy(other.extras_[at].value)});
      (c.last == kNone ? c.more : extras_[c.last].next) = i;
      c.last = i;
    }
  }
  if (!other.index_.empty()) rebuildIndex();
}

namespace {

// Two texts of the same size are equal, compared eight bytes at a time
// (overlapping at the end) up to 24 bytes: most keys are that short.
bool sameBytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n < sizeof(std::uint64_t) || n > 3 * sizeof(std::uint64_t)) return a == b;
  auto word = [](const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  const std::size_t last = n - sizeof(std::uint64_t);
  return word(a.data()) == word(b.data()) && word(a.data() + last) == word(b.data() + last) &&
         (n <= 2 * sizeof(std::uint64_t) || word(a.data() + 8) == word(b.data() + 8));
}

}  // namespace

const Header::Entry* Header::find(std::string_view key) const {
  // A held key is canonical, or held as it came when it is not all token
  // bytes: a key of token bytes finds it without case, any other as it is.
  auto matches = [key](std::string_view held) {
    return held.size() == key.size() && (sameBytes(held, key) || (equalFold(held, key) && allTokenBytes(key)));
  };
  if (index_.empty()) {
    for (const auto& e : entries_) {
      if (matches(e.key)) return &e;
    }
    return nullptr;
  }
  const std::uint32_t hash = keyHash(key);
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t i = index_[slot];
    if (i == kNone) return nullptr;
    if (entries_[i].hash == hash && matches(entries_[i].key)) return &entries_[i];
  }
}

void Header::indexEntry(std::uint32_t i) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = entries_[i].hash & mask;
  while (index_[slot] != kNone) slot = (slot + 1) & mask;
  index_[slot] = i;
}

void Header::rebuildIndex() {
  index_.clear();
  if (entries_.size() <= kLinearFind) return;
  std::size_t size = 64;
  while (size < entries_.size() * 2) size *= 2;
  index_.assign(size, kNone);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    entries_[i].hash = keyHash(entries_[i].key);
    indexEntry(i);
  }
}

void Header::append(std::string_view key, std::string_view value) {
  if (entries_.capacity() == 0) entries_.reserve(kFirstEntries);
  std::string_view held = store(key);
  if (!canonicalKeys.write(key, const_cast<char*>(held.data()))) {
    writeCanonicalKey(key, const_cast<char*>(held.data()));
    canonicalKeys.keep(key, held);
  }
  entries_.push_back(Entry{.key = held, .value = store(value)});
  if (!index_.empty() && entries_.size() * 2 <= index_.size()) {
    entries_.back().hash = keyHash(held);
    indexEntry(static_cast<std::uint32_t>(entries_.size() - 1));
  } else if (entries_.size() > kLinearFind) {
    rebuildIndex();
  }
}

std::string_view Header::get(std::string_view key) const {
  const Entry* e = find(key);
  return e ? e->value : std::string_view();
}

void Header::set(std::string_view key, std::string_view value) {
  aboutToChange();
  if (Entry* e = find(key)) {
    e->value = store(value);
    e->count = 1;
    e->more = e->last = kNone;
    return;
  }
  append(key, value);
}

void Header::add(std::string_view key, std::string_view value) {
  aboutToChange();
  if (Entry* e = find(key)) {
    const auto i = static_cast<std::uint32_t>(extras_.size());
    extras_.push_back(Extra{store(value)});
    (e->last == kNone ? e->more : extras_[e->last].next) = i;
    e->last = i;
    ++e->count;
    return;
  }
  append(key, value);
}

void Header::del(std::string_view key) {
  const Entry* e = find(key);
  if (!e) return;
  aboutToChange();
  entries_.erase(entries_.begin() + (e - entries_.data()));
  if (entries_.empty()) extras_.clear();
  if (!index_.empty()) rebuildIndex();
}

namespace {

// Whether the text holds a byte below 0x20 (tab, CR and LF among them),
// eight bytes at a time: such a byte sets its top bit in (x - 0x2020...) & ~x.
bool hasControlByte(std::string_view v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  auto below = [](const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return ((x - 0x20 * kOnes) & ~x & (0x80 * kOnes)) != 0;
  };
  const char* p = v.data();
  std::size_t n = v.size();
  if (n < sizeof(std::uint64_t)) {
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<unsigned char>(p[i]) < 0x20) return true;
    }
    return false;
  }
  for (; n >= sizeof(std::uint64_t); p += sizeof(std::uint64_t), n -= sizeof(std::uint64_t)) {
    if (below(p)) return true;
  }
  return n > 0 && below(p + n - sizeof(std::uint64_t));
}

// The bytes copied to `at`, and the end of the copy. Most keys and values
// are short: up to 32 bytes go as two overlapping copies of a fixed size
// (inlined) instead of a call.
char* copyText(char* at, std::string_view s) {
  const std::size_t n = s.size();
  const char* p = s.data();
  if (n >= 16 && n <= 32) {
    std::memcpy(at, p, 16);
    std::memcpy(at + n - 16, p + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    std::memcpy(at, p, 8);
    std::memcpy(at + n - 8, p + n - 8, 8);
  } else if (n > 32) {
    std::memcpy(at, p, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) at[i] = p[i];
  }
  return at + n;
}

// A value as it is written: surrounding blanks trimmed, line breaks inside
// it as spaces. Most values have neither, which the fast test tells.
char* writeValue(char* at, std::string_view v) {
  if (!hasControlByte(v)) {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return copyText(at, v);
  }
  v = trimBlanks(v);
  for (char c : v) *at++ = c == '\r' || c == '\n' ? ' ' : c;
  return at;
}

}  // namespace

void Header::write(std::string& out, std::span<const std::string_view> exclude) const {
  // The usual few fields are sorted on the stack.
  constexpr std::size_t kOnStack = 32;
  const Entry* onStack[kOnStack];
  std::vector<const Entry*> onHeap;
  if (entries_.size() > kOnStack) onHeap.resize(entries_.size());
  const Entry** sorted = entries_.size() > kOnStack ? onHeap.data() : onStack;
  std::size_t n = 0;
  std::size_t bytes = 0;  // at most, before trimming
  for (const auto& e : entries_) {
    if (std::find(exclude.begin(), exclude.end(), e.key) != exclude.end()) continue;
    sorted[n++] = &e;
    bytes += (e.key.size() + 4) * e.count + e.value.size();
    for (auto i = e.more; i != kNone; i = extras_[i].next) bytes += extras_[i].value.size();
  }
  if (n == 0) return;
  // Keys are mostly told apart by their first byte; the few of a reply are
  // sorted by insertion.
  auto before = [](const Entry* a, const Entry* b) {
    const auto x = a->key.empty() ? 0 : static_cast<unsigned char>(a->key[0]);
    const auto y = b->key.empty() ? 0 : static_cast<unsigned char>(b->key[0]);
    return x != y ? x < y : a->key < b->key;
  };
  if (n <= kOnStack) {
    for (std::size_t i = 1; i < n; ++i) {
      const Entry* e = sorted[i];
      std::size_t at = i;
      for (; at > 0 && before(e, sorted[at - 1]); --at) sorted[at] = sorted[at - 1];
      sorted[at] = e;
    }
  } else {
    std::sort(sorted, sorted + n, before);
  }
  // Written in one pass into room made once (beforehand: g++ 12's
  // resize_and_overwrite, when it grows the string, hands the callback the
  // grown capacity as the size).
  const std::size_t from = out.size();
  out.reserve(from + bytes);
  out.resize_and_overwrite(from + bytes, [&](char* data, std::size_t) {
    char* at = data + from;
    auto field = [&at](std::string_view key, std::string_view v) {
      at = copyText(at, key);
      *at++ = ':';
      *at++ = ' ';
      at = writeValue(at, v);
      *at++ = '\r';
      *at++ = '\n';
    };
    for (const Entry* e : std::span(sorted, n)) {
      field(e->key, e->value);
      for (auto i = e->more; i != kNone; i = extras_[i].next) field(e->key, extras_[i].value);
    }
    return static_cast<std::size_t>(at - data);
  });
}

}  // namespace qrytide::platform::http
