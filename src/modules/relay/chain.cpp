// Chain::Serve: the handlers in order, the 503 fallback, the 500 after a
// failure, and the closing request dump and log lines on every way out.
#include <array>
#include <chrono>
#include <exception>
#include <optional>

#include "modules/relay/relay.h"
#include "modules/trace/trace.h"
#include "platform/http/dump.h"

namespace qrytide::relay {
namespace {

bool isFormPost(const http::Request& r) {
  auto type = r.header.get("Content-Type");
  type = http::trimBlanks(type.substr(0, type.find(';')));
  return http::equalFold(type, "application/x-www-form-urlencoded") || http::equalFold(type, "multipart/form-data");
}

// The request for the debug log: credentials and cookies omitted, a form
// post's body (passwords, passcodes) left out, other bodies cut at
// kDumpBodyLimit. A request waiting for "100 Continue" is not asked for its
// body: after the reply the client may never send it.
const std::initializer_list<std::string_view> kOmitted = {"Authorization", "Proxy-Authorization", "Cookie"};

// Each line of the head with its control characters escaped: values the
// handlers set (a user name from a sign-in, say) may hold any byte.
std::string escapedLines(std::string_view head) {
  std::string out;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    out += trace::Escape(head.substr(0, eol), head.size());
    if (eol == std::string_view::npos) break;
    out += "\r\n";
    head.remove_prefix(eol + 2);
  }
  return out;
}

Task<platform::Result<std::string>> dumpForLog(http::Request& r) {
  QRY_CO_TRY(auto head, co_await http::dumpRequest(r, false, kOmitted));
  std::string out = escapedLines(head);
  if (!r.body || r.header.has("Expect")) co_return out;
  if (isFormPost(r)) {
    out += "[form body omitted]";
    co_return out;
  }
  std::string body;
  std::array<std::byte, 4096> buf;
  while (body.size() <= kDumpBodyLimit) {
    auto n = co_await r.body->read(buf);
    if (!n) {
      if (n.error().is(platform::ErrorKind::eof)) break;
      co_return platform::fail(n.error());
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  const bool cut = body.size() > kDumpBodyLimit;
  if (cut) body.resize(kDumpBodyLimit);
  out += trace::Escape(body, kDumpBodyLimit);
  if (cut) out += fmt::format("\n[body cut at {} bytes]", kDumpBodyLimit);
  co_return out;
}

}  // namespace

Task<ServeResponse> Chain::run(SessionPtr session, http::ResponseWriter* server, WriterPtr w, RequestPtr r) const {
  // The server's writer outlives the request, and the counting one this frame.
  std::optional<ResponseWriter> counting;
  if (server) {
    counting.emplace(std::shared_ptr<http::ResponseWriter>(std::shared_ptr<void>(), server));
    w = WriterPtr(WriterPtr(), &*counting);
  }
  static const std::string kNoAddress;
  // The session stays for the run: its text is not copied.
  const std::string& addr = session ? session->RemoteAddr : kNoAddress;
  trace::Debugf("{}: [chain] started", addr);
  WriterPtr lastW = w;
  RequestPtr lastR = r;
  std::optional<std::string> failure;
  try {
    bool sent = false;
    for (const auto& h : handlers_) {
      auto start = std::chrono::steady_clock::now();
      // Apart from the co_await: g++ 12 destroys a temporary of a
      // conditional around one twice.
      Served out{ResponseFailure, nullptr, nullptr};
      if (auto now = h->ServeNow(session, w, r)) {
        out = std::move(*now);
      } else {
        out = co_await h->Serve(session, w, r);
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      w = out.writer;
      r = out.request;
      if (w) lastW = w;
      if (r) lastR = r;
      trace::Debugf("{}: [{}] executed in {}ms and returned '{}'", addr, h->Name(), ms.count(), String(out.result));
      if (out.result == ResponseError) {
        trace::Errorf("{}: [chain] handler returned an error", addr);
        continue;
      }
      if (out.result == ResponseSent) {
        if (w) {
          if (w->closes()) {
            if (auto st = co_await w->Close(); !st) trace::Errorf("[chain] error received {}", st.error().message());
          }
          trace::Debugf("{}: [{}] sent response and wrote {} bytes", addr, h->Name(), w->NumWritten());
          w->Reset();
        } else {
          trace::Warnf("{}: [chain] handler {} returned ResponseSent with nil writer", addr, h->Name());
        }
        sent = true;
        break;
      }
      if (out.result == ResponseContinue) continue;
      if (w && r) {
        trace::Errorf("{}: [chain] unexpected state {}:{} returned", addr, static_cast<int>(out.result),
                      String(out.result));
        continue;
      }
      trace::Errorf("{}: [chain] breaking out of processing-loop, nil writer|reader...", addr);
      break;
    }
    if (!sent) {
      trace::Debugf("{}: [chain] exited loop with no *actual* response sent", addr);
      if (lastW) {
        lastW->writeHeader(503);
        if (lastW->closes()) {
          if (auto st = co_await lastW->Close(); !st) trace::Errorf("{}: [chain] error received {}", addr, st.error().message());
        }
      } else {
        trace::Errorf("{}: [chain] cannot send fallback response, response writer is nil", addr);
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure) {
    std::int64_t served = 0;
    if (lastW) {
      served = lastW->NumWritten();
      lastW->writeHeader(500);
      if (auto st = co_await lastW->Close(); !st) {
        trace::Errorf("{}: [chain] error closing writer after panic: {}", addr, st.error().message());
      }
    }
    trace::Errorf("{}: [chain] recovered from panic in Chain.Serve(), bytes served {}, error - {}", addr, served,
                  *failure);
  }

  // Every way out ends here.
  if (!lastR) {
    trace::Debugf("{}: [chain] request dump skipped (nil request)", addr);
  } else if (trace::Enabled(trace::kDebug)) {
    auto dump = co_await dumpForLog(*lastR);
    if (!dump) {
      trace::Errorf("{}: [chain] error dumping request - {}", addr, dump.error().message());
    } else {
      trace::Debugf("{}: [chain] http request dump:\n{}\n", addr, trace::Raw{*dump});
    }
  }
  trace::Debugf("{}: [chain] finished", addr);
  co_return ResponseSent;
}

}  // namespace qrytide::relay
