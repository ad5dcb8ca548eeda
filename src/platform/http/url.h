// URLs, percent-encoding and query values with the parsing and text rules of
// the peers' HTTP stack: decoded paths with the raw form kept when it differs,
// keys of encoded queries sorted, "+" for a space in query components.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrytide::platform::http {

enum class Encoding { path, pathSegment, host, userPassword, queryComponent, fragment };

std::string escape(std::string_view s, Encoding mode);
// Fails with `invalid URL escape "%zz"` on a bad escape.
Result<std::string> unescape(std::string_view s, Encoding mode);

inline std::string queryEscape(std::string_view s) { return escape(s, Encoding::queryComponent); }
inline Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Encoding::queryComponent); }
inline std::string pathEscape(std::string_view s) { return escape(s, Encoding::pathSegment); }
inline Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Encoding::pathSegment); }

// Query or form values: several values per key, keys kept sorted.
class Values {
 public:
  std::string get(std::string_view key) const;  // the first value or empty text
  const std::vector<std::string>* values(std::string_view key) const;
  bool has(std::string_view key) const { return values(key) != nullptr; }
  void set(std::string key, std::string value) { map_[std::move(key)] = {std::move(value)}; }
  void add(std::string key, std::string value) { map_[std::move(key)].push_back(std::move(value)); }
  void del(std::string_view key);
  bool empty() const { return map_.empty(); }
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return map_; }
  // "a=1&b=x+y", keys sorted.
  std::string encode() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Parses "a=1&b=2". Every well-formed pair is kept; the first error (a bad
// escape, or "invalid semicolon separator in query") is reported.
struct ParsedQuery {
  Values values;
  std::optional<Error> error;
};
ParsedQuery parseQuery(std::string_view query);

struct Url {
  std::string scheme;  // lower case
  std::string opaque;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::string host;     // host or host:port, "[v6]:port"
  std::string path;     // decoded
  std::string rawPath;  // the encoded path when it differs from escape(path)
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;

  // The encoded path: rawPath when it is a valid encoding of path.
  std::string escapedPath() const;
  // The path and query as a request line carries them ("/" when empty).
  std::string requestUri() const;
  std::string string() const;
  // The host without port or IPv6 brackets, and the port text.
  std::string hostname() const;
  std::string port() const;
  Values query() const { return parseQuery(rawQuery).values; }
  bool isAbs() const { return !scheme.empty(); }
  // Sets path and, when the given encoding is not the canonical one, rawPath.
  Status setPath(std::string_view escaped);
};

// A URL or a reference; errors read `parse "<text>": <reason>`.
Result<Url> parseUrl(std::string_view text);
// A request target: absolute path or absolute URL, no fragment.
Result<Url> parseRequestUri(std::string_view text);
// The same into `out` (an empty Url), which saves moving the result.
Status parseRequestUri(std::string_view text, Url& out);

// Lexical path clean-up: "/a/./b/../c//" -> "/a/c".
std::string cleanPathLexical(std::string_view p);
// The router's form: a leading "/" added, cleaned, a trailing "/" kept.
std::string cleanPath(std::string_view p);

}  // namespace qrytide::platform::http
