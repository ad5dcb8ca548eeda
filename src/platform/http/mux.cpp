/*
 * Picks a handler for a request by exact path, by longest subtree prefix, and by host plus path
 * once a host pattern exists. handle() fills the exact map and the sorted subtree list under an
 * exclusive lock; handler() reads both under a shared lock and returns a route, a redirect or the
 * not-found handler. serveHttp() runs the result after that lock is released, so a slow handler
 * does not hold up registration.
 */
#include "platform/http/mux.h"

#include <algorithm>
#include <mutex>

#include "platform/http/reply.h"

namespace qrytide::platform::http {

namespace {

// Turns "api.test:8080" into "api.test" and "[::1]:80" into "::1"; a bracketed host without a port
// keeps its brackets.
std::string stripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return std::string(h);
  if (h.starts_with('[')) {
    auto close = h.find("]:");
    if (close == std::string_view::npos) return std::string(h);
    return std::string(h.substr(1, close - 1));
  }
  auto colon = h.rfind(':');
  if (h.find(':') != colon) return std::string(h);  // a bare IPv6 address: leave as it is
  return std::string(h.substr(0, colon));
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

class MethodFilter : public Handler {
 public:
  MethodFilter(std::vector<std::string> methods, HandlerPtr next) : next_(std::move(next)) {
    for (auto& m : methods) methods_.push_back(upper(m));
  }
  Task<Status> serveHttp(ResponseWriter& w, Request& r) override {
    if (std::find(methods_.begin(), methods_.end(), upper(r.method)) == methods_.end()) {
      w.writeHeader(405);
      co_return ok();
    }
    co_return co_await next_->serveHttp(w, r);
  }

 private:
  std::vector<std::string> methods_;
  HandlerPtr next_;
};

}  // namespace

HandlerPtr allowMethods(std::vector<std::string> methods, HandlerPtr next) {
  return std::make_shared<MethodFilter>(std::move(methods), std::move(next));
}

Status ServeMux::handle(std::string pattern, HandlerPtr handler) {
  if (pattern.empty()) return fail("http: invalid pattern");
  if (!handler) return fail("http: nil handler");
  std::unique_lock lock(mutex_);
  // Check and insertion share one exclusive lock, so two threads cannot both register the same
  // pattern.
  if (exact_.contains(pattern)) return fail("http: multiple registrations for " + pattern);
  exact_.emplace(pattern, handler);
  if (pattern.back() == '/') {
    // The new entry goes before the first strictly shorter pattern: "/a/b/" lands ahead of "/a/",
    // which lets match() stop at its first prefix hit.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const auto& e) { return e.first.size() < pattern.size(); });
    subtrees_.emplace(pos, pattern, handler);
  }
  if (pattern.front() != '/') hosts_ = true;
  return ok();
}

// The caller must hold mutex_. The exact lookup can come first because no matching prefix is
// longer than the path itself.
ServeMux::Match ServeMux::match(std::string_view path) const {
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) return {it->second, it->first};
  for (const auto& [pattern, h] : subtrees_) {
    if (path.starts_with(pattern)) return {h, pattern};
  }
  return {};
}

// With only "/x/" registered, "/x" gives true; a route for "/x" itself, with or without the host,
// gives false. The caller must hold mutex_.
bool ServeMux::shouldRedirect(std::string_view host, std::string_view path) const {
  std::string candidates[] = {std::string(path), std::string(host) + std::string(path)};
  for (const auto& c : candidates) {
    if (exact_.contains(c)) return false;
  }
  if (path.empty()) return false;
  for (const auto& c : candidates) {
    if (exact_.contains(c + "/")) return path.back() != '/';
  }
  return false;
}

ServeMux::Match ServeMux::handler(const Request& r) const {
  std::shared_lock lock(mutex_);
  auto lookup = [&](std::string_view host, std::string_view path) {
    Match m;
    if (hosts_) m = match(std::string(host) + std::string(path));
    if (!m.handler) m = match(path);
    if (!m.handler) m = {notFoundHandler(), ""};
    return m;
  };
  auto redirectTo = [&](std::string path) {
    Url u;
    u.path = path;
    u.rawQuery = r.url.rawQuery;
    return redirectHandler(u.string(), 301);
  };
  if (r.method == "CONNECT") {
    if (shouldRedirect(r.url.host, r.url.path)) return {redirectTo(r.url.path + "/"), r.url.path + "/"};
    return lookup(r.host, r.url.path);
  }
  std::string host = stripHostPort(r.host);
  std::string path = cleanPath(r.url.path);
  if (shouldRedirect(host, path)) return {redirectTo(path + "/"), path + "/"};
  if (path != r.url.path) {
    // The redirect reports the pattern that the cleaned path reaches: "/a/../b" is looked up as
    // "/b".
    auto pattern = lookup(host, path).pattern;
    return {redirectTo(path), pattern};
  }
  return lookup(host, r.url.path);
}

Task<Status> ServeMux::serveHttp(ResponseWriter& w, Request& r) {
  if (r.requestUri == "*") {
    if (r.protoAtLeast(1, 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    co_return ok();
  }
  // The local m shares ownership of the handler from this coroutine's frame, so the handler lives
  // until the awaited reply is done.
  auto m = handler(r);
  co_return co_await m.handler->serveHttp(w, r);
}

}  // namespace qrytide::platform::http
