// HTTP header maps with canonical keys ("content-type" is kept as
// "Content-Type"), several values per key, and the wire form sorted by key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qrytide::platform::http {

// "content-type" -> "Content-Type"; a key holding a space or a byte that is not
// a token byte is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// True for the bytes allowed in a header name or a cookie name.
bool isTokenByte(unsigned char c);

// A header map built without an allocation per field: keys and values are
// copied into blocks the map owns (which never move, so a view of a value
// stays good until that value is replaced or removed, or the map is cleared),
// and each key is one entry of a flat list holding its first value; further
// values of a key are chained in a second list. Lookups compare without case
// on the stored canonical keys; a map of many keys also keeps a hash index.
class Header {
  struct Entry;
  struct Extra;

 public:
  Header() = default;
  Header(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(const Header& other);
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // A key's values in the order they were added (none for a missing key).
  class FieldValues {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      using pointer = const std::string_view*;
      using reference = std::string_view;
      iterator() = default;
      std::string_view operator*() const;
      iterator& operator++();
      iterator operator++(int) {
        auto was = *this;
        ++*this;
        return was;
      }
      bool operator==(const iterator& o) const { return h_ == o.h_ && e_ == o.e_ && at_ == o.at_; }

     private:
      friend class FieldValues;
      iterator(const Header* h, const Entry* e, std::uint32_t at) : h_(h), e_(e), at_(at) {}
      const Header* h_ = nullptr;
      const Entry* e_ = nullptr;
      std::uint32_t at_ = 0;  // kFirst for the entry's own value, else an index into extras_
    };
    FieldValues() = default;
    iterator begin() const;
    iterator end() const { return iterator(h_, e_, kDone); }
    bool empty() const { return e_ == nullptr; }
    std::size_t size() const;
    std::string_view front() const;
    // The values as strings of their own.
    std::vector<std::string> strings() const { return {begin(), end()}; }

   private:
    friend class Header;
    FieldValues(const Header* h, const Entry* e) : h_(h), e_(e) {}
    const Header* h_ = nullptr;
    const Entry* e_ = nullptr;
  };

  // One key and its values, as entries() gives them.
  struct Field {
    std::string_view key;
    FieldValues values;
  };

  // The keys in the order they were first added, each with its values.
  class Entries {
   public:
    class iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      using pointer = const Field*;
      using reference = Field;
      iterator() = default;
      Field operator*() const { return h_->fieldAt(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        auto was = *this;
        ++i_;
        return was;
      }
      bool operator==(const iterator& o) const { return h_ == o.h_ && i_ == o.i_; }

     private:
      friend class Entries;
      iterator(const Header* h, std::size_t i) : h_(h), i_(i) {}
      const Header* h_ = nullptr;
      std::size_t i_ = 0;
    };
    iterator begin() const { return iterator(h_, 0); }
    iterator end() const { return iterator(h_, size()); }
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    Field operator[](std::size_t i) const { return h_->fieldAt(i); }
    Field front() const { return (*this)[0]; }
    Field back() const { return (*this)[size() - 1]; }

   private:
    friend class Header;
    explicit Entries(const Header* h) : h_(h) {}
    const Header* h_;
  };

  // The first value, or empty text.
  std::string_view get(std::string_view key) const;
  // Every value, or none.
  FieldValues values(std::string_view key) const { return FieldValues(this, find(key)); }
  bool has(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string_view key, std::string_view value);
  void add(std::string_view key, std::string_view value);
  void del(std::string_view key);
  void clear();
  bool empty() const { return entries_.empty(); }

  // Entries in the order their keys were first added.
  Entries entries() const { return Entries(this); }

  // "Key: value\r\n" for every value, keys sorted, line breaks inside values
  // written as spaces, surrounding blanks trimmed; keys in `exclude` left out.
  void write(std::string& out, std::initializer_list<std::string_view> exclude = {}) const {
    write(out, std::span<const std::string_view>(exclude.begin(), exclude.size()));
  }
  void write(std::string& out, std::span<const std::string_view> exclude) const;

  // The map's contents as they are now are copied into `copy` just before
  // the next change (once; copyBeforeChange(nullptr) calls it off), so that a
  // holder can keep what the map held at one moment without copying it
  // unless it does change.
  void copyBeforeChange(Header* copy) { copyBeforeChange_ = copy; }
  bool copiesBeforeChange() const { return copyBeforeChange_ != nullptr; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  static constexpr std::uint32_t kFirst = UINT32_MAX - 1;
  static constexpr std::uint32_t kDone = UINT32_MAX;

  struct Entry {
    std::string_view key;
    std::string_view value;       // the first one
    std::uint32_t hash = 0;       // of the key without case, while there is an index
    std::uint32_t count = 1;      // values
    std::uint32_t more = kNone;   // the second value in extras_
    std::uint32_t last = kNone;   // the last value in extras_
  };
  struct Extra {
    std::string_view value;
    std::uint32_t next = kNone;
  };
  struct Block;

  // The key's hash without case.
  static std::uint32_t keyHash(std::string_view key);
  const Entry* find(std::string_view key) const;
  Entry* find(std::string_view key) { return const_cast<Entry*>(std::as_const(*this).find(key)); }
  Field fieldAt(std::size_t i) const { return Field{entries_[i].key, FieldValues(this, &entries_[i])}; }
  // A new entry for a key not held yet.
  void append(std::string_view key, std::string_view value);
  void steal(Header& other) noexcept;
  // Bytes copied into the blocks.
  std::string_view store(std::string_view text);
  void aboutToChange() {
    if (copyBeforeChange_) {
      Header* copy = copyBeforeChange_;
      copyBeforeChange_ = nullptr;
      *copy = *this;
    }
  }
  void rebuildIndex();
  void indexEntry(std::uint32_t i);
  void freeBlocks();
  void copyFrom(const Header& other);

  // Memory of the two sizes most maps use, their first entry list and their
  // first block, is kept by the thread when a map lets it go and given to
  // the next map it makes: a request makes and drops several maps.
  static void* take(std::size_t bytes);
  static void give(void* p, std::size_t bytes) noexcept;
  template <class T>
  struct Recycling {
    using value_type = T;
    Recycling() = default;
    template <class U>
    Recycling(const Recycling<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { give(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Recycling<U>&) const {
      return true;
    }
  };

  std::vector<Entry, Recycling<Entry>> entries_;
  std::vector<Extra> extras_;
  // Entry positions by key hash (open addressing), kept once there are many keys.
  std::vector<std::uint32_t> index_;
  Block* blocks_ = nullptr;  // the newest first
  Header* copyBeforeChange_ = nullptr;
};

// Case-insensitive ASCII comparison.
bool equalFold(std::string_view a, std::string_view b);
// Whether a comma-separated header value lists the token (any case).
bool headerHasToken(std::string_view value, std::string_view token);
// Blanks (space, tab, CR, LF) trimmed from both ends.
std::string_view trimBlanks(std::string_view s);

}  // namespace qrytide::platform::http
