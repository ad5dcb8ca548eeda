// The relay chain: the ordered handlers that every request of a rule's HTTP
// server passes through. Each handler answers the request (ResponseSent) or
// lets it pass to the next one, possibly with a replaced writer or request; a
// request that no handler answers gets 503 with no body, and a handler that
// throws gets 500 (the chain logs both).
//
//   relay::Chain chain;
//   chain.Add(std::make_shared<relay::Forwarder>());
//   chain.Add(std::make_shared<relay::HelloWorld>());
//   // in the rule server's http::Handler, per request:
//   co_await chain.Serve(connectionSession, w, r);
//
// Writers and requests travel as shared pointers so that a handler can hand
// on a replacement (or null); the chain keeps the last non-null ones alive
// until it returns. Everything here lives on the loop.
#pragma once

#include <any>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace qrytide::relay {

namespace http = platform::http;
using platform::Task;

// A handler's result.
enum ServeResponse : int {
  ResponseFailure = 0,   // logged; the next handler runs
  ResponseError = 1,     // logged as an error; the next handler runs
  ResponseSent = 2,      // answered: the writer is closed, the chain stops
  ResponseContinue = 3,  // the next handler runs
  ResponseUpdated = 4,   // logged; the next handler runs
};
// "failure", "error", "sent", "continue", "updated"; else "unknown response return value".
std::string_view String(ServeResponse r);

// The writer handlers get: a platform response writer (so the platform's
// redirect, error, cookie and file replies take it) plus the chain's hooks.
class ResponseWriterCloser : public http::ResponseWriter {
 public:
  // Ends the writer's work once the answer is complete (a capturing writer
  // stores its capture here, which may wait for files and subscribers).
  virtual Task<platform::Status> Close() = 0;
  // Whether Close has any work to do; the chain does not await one that has none.
  virtual bool closes() const { return true; }
  // Body bytes written through write() since creation or the last Reset().
  virtual std::int64_t NumWritten() const = 0;
  virtual void Reset() = 0;
};
using WriterPtr = std::shared_ptr<ResponseWriterCloser>;
using RequestPtr = std::shared_ptr<http::Request>;

// The counting writer around the platform writer of one request.
class ResponseWriter final : public ResponseWriterCloser {
 public:
  explicit ResponseWriter(std::shared_ptr<http::ResponseWriter> inner) : inner_(std::move(inner)) {}
  // Wraps a writer the caller keeps alive (the server's own) without owning it.
  static WriterPtr wrap(http::ResponseWriter& w);

  http::Header& header() override { return inner_->header(); }
  void writeHeader(int status) override { inner_->writeHeader(status); }
  // Counted only when the inner writer reports success.
  Task<platform::Status> write(std::span<const std::byte> data) override;
  using http::ResponseWriter::write;
  Task<platform::Status> flush() override { return inner_->flush(); }
  // "underlying response writer cannot be hijacked" unless the inner one can.
  Task<platform::Result<http::Hijacked>> hijack() override;
  bool canHijack() const override { return inner_->canHijack(); }

  Task<platform::Status> Close() override { co_return platform::ok(); }
  bool closes() const override { return false; }
  std::int64_t NumWritten() const override { return written_; }
  void Reset() override { written_ = 0; }

 private:
  std::shared_ptr<http::ResponseWriter> inner_;
  std::int64_t written_ = 0;
};

// The state of one visitor connection to a rule's server, shared by the
// requests on it (made by the rule's resolver, dropped with the connection).
class Session {
 public:
  Session(std::uint64_t flowId, std::string tuple, std::string remoteAddr)
      : FlowID(flowId), Tuple(std::move(tuple)), RemoteAddr(std::move(remoteAddr)) {}

  const std::uint64_t FlowID;  // the rule's flow
  const std::string Tuple;     // "tcp:<domain>:80"
  const std::string RemoteAddr;  // the visitor's "ip:port"; every chain log line starts with it

  // The stored value, or an empty std::any.
  std::any GetValue(std::string_view key) const;
  // The stored value itself, or null.
  const std::any* FindValue(std::string_view key) const;
  void SetValue(std::string key, std::any value);
  // The stored value when it is a std::string, else empty text.
  std::string GetString(std::string_view key) const;

 private:
  std::map<std::string, std::any, std::less<>> values_;
};
using SessionPtr = std::shared_ptr<Session>;

// What a handler hands on: its result and the writer and request that the
// next handler gets (those it got, unless it replaces them).
struct Served {
  ServeResponse result;
  WriterPtr writer;
  RequestPtr request;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A fixed name for log lines ("forwarder", "helloworld", ...).
  virtual std::string_view Name() const = 0;
  // An exception escaping Serve is a failure the chain answers with 500; a
  // handler that cannot work without the session, writer or request throws.
  virtual Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) = 0;
  // A handler whose work never waits answers here, without a coroutine of
  // its own; nullopt: the chain calls Serve.
  virtual std::optional<Served> ServeNow(const SessionPtr&, const WriterPtr&, const RequestPtr&) {
    return std::nullopt;
  }
};
using HandlerPtr = std::shared_ptr<Handler>;

// For handlers that need both: throws "<handler>: nil writer or request"
// (answered with 500 by the chain) when either is null.
void requireWriterAndRequest(std::string_view handler, const WriterPtr& w, const RequestPtr& r);

class Chain {
 public:
  // Appends the handler; null is ignored.
  void Add(HandlerPtr h);
  std::size_t Len() const { return handlers_.size(); }

  // Runs the request through the handlers; always ResponseSent.
  Task<ServeResponse> Serve(SessionPtr session, WriterPtr w, RequestPtr r) const {
    return run(std::move(session), nullptr, std::move(w), std::move(r));
  }
  // The same for a server's writer and request, which the caller keeps alive:
  // the writer is wrapped in a counting ResponseWriter.
  Task<ServeResponse> Serve(SessionPtr session, http::ResponseWriter& w, http::Request& r) const {
    return run(std::move(session), &w, nullptr, RequestPtr(RequestPtr(), &r));
  }

 private:
  // With `server`, the counting writer around it lives in the run's own frame
  // and stands for w.
  Task<ServeResponse> run(SessionPtr session, http::ResponseWriter* server, WriterPtr w, RequestPtr r) const;
  std::vector<HandlerPtr> handlers_;
};

// Body bytes a debug request dump shows at most.
inline constexpr std::size_t kDumpBodyLimit = 8192;

// The relay package's start-up, called once by main before any command: web
// sessions use the cookie "QRYTIDE_SESSION". The sign-in pages' templates wait
// for their first render.
void Init();

}  // namespace qrytide::relay
