// The request router. A pattern "/x" matches that path only, "/x/" the whole
// subtree below it; the longest matching pattern wins; a pattern that does not
// start with "/" names a host ("api.test/x"). A request for "/x" is redirected
// (301) to "/x/" when only the subtree is registered, and a path that is not
// canonical ("//a", "/a/../b", "/a/.") is redirected to its cleaned form.
// Routes may be added while requests are served.
#pragma once

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http/request.h"

namespace qrytide::platform::http {

class ServeMux : public Handler {
 public:
  // Fails with "http: invalid pattern", "http: nil handler" or
  // "http: multiple registrations for <pattern>".
  Status handle(std::string pattern, HandlerPtr handler);
  Status handleFunc(std::string pattern, HandlerFunc fn) { return handle(std::move(pattern), handlerFunc(std::move(fn))); }

  struct Match {
    HandlerPtr handler;
    std::string pattern;  // empty for the not-found handler
  };
  // The handler that serves the request: a route, a redirect or not-found.
  Match handler(const Request& r) const;

  Task<Status> serveHttp(ResponseWriter& w, Request& r) override;

 private:
  Match match(std::string_view path) const;
  bool shouldRedirect(std::string_view host, std::string_view path) const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, HandlerPtr> exact_;
  std::vector<std::pair<std::string, HandlerPtr>> subtrees_;  // longest first
  bool hosts_ = false;
};

// Passes requests whose method (compared in upper case) is listed; others are
// answered 405 with an empty body.
HandlerPtr allowMethods(std::vector<std::string> methods, HandlerPtr next);

}  // namespace qrytide::platform::http
