// Form bodies: URL-encoded and multipart/form-data, read into the request's
// form fields with a memory cap.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/http/request.h"

namespace qrytide::platform::http {

// The most a URL-encoded body may hold ("http: POST too large" beyond it).
inline constexpr std::size_t kMaxFormSize = 10 << 20;
// The memory multipart forms may use unless the caller says otherwise.
inline constexpr std::size_t kDefaultMaxMemory = 32 << 20;

struct FormFile {
  std::string filename;
  Header header;
  std::string content;
};

struct MultipartForm {
  Values value;
  std::map<std::string, std::vector<FormFile>, std::less<>> file;
};

// Fills r.form (body values first, then the query's) and r.postForm (the body
// of a POST, PUT or PATCH with type application/x-www-form-urlencoded). Runs
// once; the first error is returned, the values parsed so far are kept.
Task<Status> parseForm(Request& r);
// Also reads a multipart/form-data body, holding values and files in memory:
// files may use maxMemory bytes and values 10 MiB more, beyond which the
// parse fails with "multipart: message too large".
Task<Status> parseMultipartForm(Request& r, std::size_t maxMemory = kDefaultMaxMemory);

// The first value of the key in the query or form (parsing as needed).
Task<std::string> formValue(Request& r, std::string_view key);
// The first value of the key in the body only.
Task<std::string> postFormValue(Request& r, std::string_view key);

// "type/sub; a=b; c=\"d\"" -> lower-cased type and parameters (names lower-cased).
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
Result<MediaType> parseMediaType(std::string_view value);

}  // namespace qrytide::platform::http
