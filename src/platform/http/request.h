// The plain HTTP types every server-side module sees: the request with its
// body stream, the response writer, and the handler that serves one request.
// The server engine (server.h) and hand-built requests in tests fill them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/header.h"
#include "platform/http/url.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::platform::http {

// A request body: reads until EOF (EofError), as a stream does.
class Body {
 public:
  virtual ~Body() = default;
  // At least one byte, or EofError at the end.
  virtual Task<Result<std::size_t>> read(std::span<std::byte> buf) = 0;
};
using BodyPtr = std::shared_ptr<Body>;

// A body held in memory (hand-built requests, replays, bodies read back).
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Task<Result<std::size_t>> read(std::span<std::byte> buf) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// "http: request body too large": a body past the reader's limit.
const Error& BodyTooLargeError();

// Reads a body to its end; more than `limit` bytes fail with
// BodyTooLargeError().
Task<Result<std::string>> readAll(Body& body, std::size_t limit = SIZE_MAX);

struct Cookie;
struct MultipartForm;

class Request {
 public:
  std::string method = "GET";
  std::string requestUri;  // the target as the request line gave it
  Url url;
  std::string proto = "HTTP/1.1";
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;       // without Host
  std::string host;    // the Host header, or the absolute target's host
  std::int64_t contentLength = 0;  // -1: unknown (chunked)
  std::vector<std::string> transferEncoding;
  bool close = false;       // the connection ends after this request
  std::string remoteAddr;   // "ip:port" as the connection reports it
  bool tls = false;         // the request came over TLS
  BodyPtr body;             // never null once the server hands it over
  // Whether the client has already ended its connection, while the request
  // is served (the server's own connections tell; otherwise never).
  std::function<bool()> clientGone;

  // Filled by parseForm / parseMultipartForm (form.h): the query and body
  // values, the body values alone, and the multipart values and files.
  std::optional<Values> form;
  std::optional<Values> postForm;
  std::shared_ptr<MultipartForm> multipartForm;

  bool protoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }

  // Cookies of the Cookie header, in their order; with a name, only those.
  std::vector<Cookie> cookies(std::string_view name = {}) const;
  // The first cookie of that name, or "http: named cookie not present".
  Result<Cookie> cookie(std::string_view name) const;
  void addCookie(const Cookie& c);

  // User name and password of "Authorization: Basic ..." when it parses.
  std::optional<std::pair<std::string, std::string>> basicAuth() const;
  void setBasicAuth(std::string_view user, std::string_view password);

  std::string_view userAgent() const { return header.get("User-Agent"); }
  std::string_view referer() const { return header.get("Referer"); }

  // A request for a URL with an in-memory body (tests, replays, fakes).
  static Result<Request> make(std::string method, std::string_view url, std::string body = {});
};

// Hijack's result: the raw connection and the bytes the server had already
// read from it beyond the request's header (they belong to the new owner).
struct Hijacked {
  StreamPtr stream;
  std::string buffered;
};

// The response side of one request, with the writer rules of the peers' HTTP
// stack: the header map may be edited until the first WriteHeader or Write; a
// Write without WriteHeader implies 200; a second WriteHeader is ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual Task<Status> write(std::span<const std::byte> data) = 0;
  Task<Status> write(std::string_view text) {
    return write(std::as_bytes(std::span(text.data(), text.size())));
  }
  // Sends the header and buffered body now.
  virtual Task<Status> flush() = 0;
  // Takes the connection over; the server forgets it. Writers that cannot
  // hand over a connection fail.
  virtual Task<Result<Hijacked>> hijack() {
    co_return fail("http: response writer cannot be hijacked");
  }
  // Whether hijack() can hand over a connection now (wrappers ask before
  // passing the call on).
  virtual bool canHijack() const { return false; }
};

// Serves one request. An error returned (or an exception thrown) before the
// response started is answered with status 500; after it, the connection is
// closed.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Status> serveHttp(ResponseWriter& w, Request& r) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFunc = std::function<Task<Status>(ResponseWriter&, Request&)>;
HandlerPtr handlerFunc(HandlerFunc fn);

}  // namespace qrytide::platform::http

