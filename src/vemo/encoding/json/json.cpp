/*
 * Cuts one JSON value's text out of a stream for the decoder, and writes encoded text to streams
 * and files. Reading only finds where the value ends; whether the text is valid JSON is left to
 * the decoder, so a value cut short by the end of input is returned as it stands.
 */
#include "vemo/encoding/json/json.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "platform/syserror.h"

namespace qrytide::vemo::json::detail {

namespace {

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends a quoted text, the opening quote already taken, through its closing quote.
void readString(std::istream& in, std::string& text) {
  // Set for the one character after a backslash, so the inner quote of "a\"b" does not end the
  // text.
  bool escaped = false;
  for (int c; (c = in.get()) != EOF;) {
    text.push_back(static_cast<char>(c));
    if (escaped) escaped = false;
    else if (c == '\\') escaped = true;
    else if (c == '"') return;
  }
}

}  // namespace

platform::Result<std::string> readValueText(std::istream& in) {
  while (isSpace(in.peek())) in.get();
  int first = in.peek();
  if (first == EOF) return platform::fail(platform::EofError());
  std::string text;
  if (first == '"') {
    text.push_back(static_cast<char>(in.get()));
    readString(in, text);
  } else if (first == '{' || first == '[') {
    // Both bracket kinds share one count. For {"a":[1]} 2 it goes 1, 2, 1, 0 and stops, leaving "
    // 2" unread. Quoted texts go through readString, so brackets inside them are not counted.
    int depth = 0;
    for (int c; (c = in.get()) != EOF;) {
      text.push_back(static_cast<char>(c));
      if (c == '"') readString(in, text);
      else if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) break;
    }
  } else {
    // A number, true, false or null ends at the first character that cannot continue it.
    for (int c; (c = in.peek()) != EOF && !isSpace(c) && c != ',' && c != ']' && c != '}' && c != '{' &&
                c != '[' && c != '"';)
      text.push_back(static_cast<char>(in.get()));
  }
  return text;
}

platform::Status writeText(std::ostream& out, const std::string& text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing first lets a failure of buffered output show in the check below.
  out.flush();
  if (!out) return platform::fail("write error");
  return platform::ok();
}

platform::Status writeFileInPlace(const std::string& path, const std::string& text) {
  return platform::writeFile(path, text, 0666);
}

}  // namespace qrytide::vemo::json::detail

namespace qrytide::vemo::json {

platform::Status WriteFileReplacing(const std::string& path, const std::string& text) {
  return platform::replaceFile(path, text, 0666);
}

}  // namespace qrytide::vemo::json
