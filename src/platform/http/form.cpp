/*
 * Parses what a request submits, from its query string and its URL-encoded or multipart body, and
 * keeps the results on the Request. parseForm fills postForm from the body, then form from the
 * body and the query; parseMultipartForm runs it first where form is unset, then adds the plain
 * parts to both and keeps the files in multipartForm. A field already set marks that step as done,
 * which matters because the body is a stream to be read once. The value getters start this chain
 * on demand.
 */
#include "platform/http/form.h"

namespace qrytide::platform::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Adds to what is there rather than replacing it, so a key may end up with values from both sides.
void append(Values& to, const Values& from) {
  for (const auto& [k, vs] : from.map()) {
    for (const auto& v : vs) to.add(k, v);
  }
}

// Reads the body only for the URL-encoded type. Any other valid type, or none at all, gives empty
// values and leaves the body unread, which is what lets parseMultipartForm read it afterwards.
Task<Result<Values>> parsePostForm(Request& r) {
  if (!r.body) co_return fail("missing form body");
  auto ct = r.header.get("Content-Type");
  auto mt = parseMediaType(ct.empty() ? "application/octet-stream" : ct);
  if (mt && mt->type == "application/x-www-form-urlencoded") {
    auto text = co_await readAll(*r.body, kMaxFormSize);
    if (!text) {
      if (text.error().is(BodyTooLargeError())) co_return fail("http: POST too large");
      co_return fail(text.error());
    }
    auto parsed = parseQuery(*text);
    if (parsed.error) co_return fail(*parsed.error);
    co_return std::move(parsed.values);
  }
  if (!mt) co_return fail(mt.error());
  co_return Values();
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
  MediaType mt;
  auto semi = value.find(';');
  mt.type = lower(trimBlanks(value.substr(0, semi)));
  auto slash = mt.type.find('/');
  // Needs text on both sides of the slash: "text", "/plain" and "text/" all fail.
  if (mt.type.empty() || slash == std::string::npos || slash == 0 || slash + 1 == mt.type.size()) {
    return fail("mime: expected slash after first token");
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    rest = trimBlanks(rest);
    if (rest.empty()) break;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return fail("mime: invalid media parameter");
    auto key = lower(trimBlanks(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    std::string val;
    // In a quoted value a backslash takes the next character literally and a ';' is plain text, so
    // "a;b" stays whole. Whatever stands between the closing quote and the next ';' is dropped.
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val += rest[i];
      }
      if (i >= rest.size()) return fail("mime: invalid media parameter");
      rest.remove_prefix(i + 1);
      auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      auto next = rest.find(';');
      val = std::string(trimBlanks(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (key.empty()) return fail("mime: invalid media parameter");
    // Keys are lowercased before this check, so "Charset" and "charset" count as the same name.
    if (mt.params.contains(key)) return fail("mime: duplicate parameter name");
    mt.params.emplace(std::move(key), std::move(val));
  }
  return mt;
}

Task<Status> parseForm(Request& r) {
  std::optional<Error> err;
  if (!r.postForm) {
    if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      auto vs = co_await parsePostForm(r);
      if (vs) r.postForm = std::move(*vs);
      else err = vs.error();
    }
    // Set even after a failure, so the body is not read again and the copy into form below has a
    // value to take.
    if (!r.postForm) r.postForm.emplace();
  }
  if (!r.form) {
    Values f = *r.postForm;
    auto q = parseQuery(r.url.rawQuery);
    // The body's error takes precedence over the query's, and the pairs parseQuery did return are
    // still added.
    if (!err && q.error) err = q.error;
    append(f, q.values);
    r.form = std::move(f);
  }
  if (err) co_return fail(*err);
  co_return ok();
}

Task<Status> parseMultipartForm(Request& r, std::size_t maxMemory) {
  // Held back until the end, so a form error does not stop the multipart body from being parsed
  // and stored.
  std::optional<Error> formErr;
  if (!r.form) {
    auto st = co_await parseForm(r);
    if (!st) formErr = st.error();
  }
  if (r.multipartForm) co_return ok();
  auto mt = parseMediaType(r.header.get("Content-Type"));
  if (!mt || (mt->type != "multipart/form-data" && mt->type != "multipart/mixed")) {
    co_return fail("request Content-Type isn't multipart/form-data");
  }
  auto b = mt->params.find("boundary");
  if (b == mt->params.end() || b->second.empty()) co_return fail("no multipart boundary param in Content-Type");
  const std::string delimiter = "--" + b->second;
  constexpr std::size_t kValueAllowance = 10 << 20;
  // The whole body is held in memory. With maxMemory at 32 MiB the cap is 33554432 + 10485760 +
  // 4096 = 44044288 bytes.
  auto body = co_await readAll(*r.body, maxMemory + kValueAllowance + 4096);
  if (!body) {
    if (body.error().is(BodyTooLargeError())) co_return fail("multipart: message too large");
    co_return fail(body.error());
  }
  std::string_view data = *body;
  auto form = std::make_shared<MultipartForm>();
  std::size_t fileBytes = 0, valueBytes = 0;
  // Text ahead of the first delimiter is skipped.
  auto pos = data.find(delimiter);
  if (pos == std::string_view::npos) co_return fail("multipart: NextPart: EOF");
  pos += delimiter.size();
  for (;;) {
    if (data.substr(pos, 2) == "--") break;  // the closing delimiter
    auto lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) co_return fail("multipart: NextPart: EOF");
    pos = lineEnd + 2;
    Header partHeader;
    for (;;) {
      auto end = data.find("\r\n", pos);
      if (end == std::string_view::npos) co_return fail("multipart: NextPart: EOF");
      auto line = data.substr(pos, end - pos);
      pos = end + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) co_return fail("malformed MIME header line: " + std::string(line));
      partHeader.add(trimBlanks(line.substr(0, colon)), std::string(trimBlanks(line.substr(colon + 1))));
    }
    // The line break before a delimiter belongs to the delimiter, not the content. With boundary
    // "b" and "abc\r\n--b--" from pos 0, next is 3, the content is "abc" and pos becomes 3 + 2 + 3
    // = 8, where the closing "--" is seen.
    auto next = data.find("\r\n" + delimiter, pos);
    if (next == std::string_view::npos) co_return fail("multipart: NextPart: EOF");
    auto content = data.substr(pos, next - pos);
    pos = next + 2 + delimiter.size();
    // parseMediaType insists on a slash, so the prefix turns "form-data; name=a" into
    // "x/form-data; name=a" and its parameters can be read.
    auto cd = parseMediaType(std::string("x/") + std::string(partHeader.get("Content-Disposition")));
    std::string name, filename;
    bool hasFilename = false;
    if (cd) {
      if (auto it = cd->params.find("name"); it != cd->params.end()) name = it->second;
      if (auto it = cd->params.find("filename"); it != cd->params.end()) {
        hasFilename = true;
        filename = it->second;
        // Keeps only the last path component: "dir/a.txt" becomes "a.txt".
        if (auto slash = filename.find_last_of("/\\"); slash != std::string::npos) filename = filename.substr(slash + 1);
      }
    }
    // Also covers a disposition that did not parse. pos is already past this part, so the loop
    // goes on with the next one.
    if (name.empty()) continue;
    // The presence of the parameter decides, so a part with an empty filename is still a file.
    if (!hasFilename) {
      valueBytes += content.size() + name.size();
      if (valueBytes > kValueAllowance + maxMemory) co_return fail("multipart: message too large");
      form->value.add(name, std::string(content));
    } else {
      fileBytes += content.size();
      if (fileBytes > maxMemory) co_return fail("multipart: message too large");
      form->file[name].push_back(FormFile{filename, std::move(partHeader), std::string(content)});
    }
  }
  // Merging waits until the whole body has parsed, so a malformed part leaves form and postForm
  // without any of the multipart values. form is set by now, but postForm may not be if form was
  // filled beforehand.
  if (!r.postForm) r.postForm.emplace();
  for (const auto& [k, vs] : form->value.map()) {
    for (const auto& v : vs) {
      r.form->add(k, v);
      r.postForm->add(k, v);
    }
  }
  r.multipartForm = std::move(form);
  if (formErr) co_return fail(*formErr);
  co_return ok();
}

// The parse result is ignored on purpose: a request that is not multipart fails there, yet
// parseForm has already filled form by then.
Task<std::string> formValue(Request& r, std::string_view key) {
  if (!r.multipartForm) (void)co_await parseMultipartForm(r);
  co_return r.form ? r.form->get(key) : std::string();
}

// Looks in postForm, so a value given only in the query string is not found.
Task<std::string> postFormValue(Request& r, std::string_view key) {
  if (!r.multipartForm) (void)co_await parseMultipartForm(r);
  co_return r.postForm ? r.postForm->get(key) : std::string();
}

}  // namespace qrytide::platform::http
