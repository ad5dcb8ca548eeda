// The relay handlers that need no sign-in state: the Forwarder every chain
// starts with, the redirects, the host rewrite and the working-tunnel page.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "modules/relay/relay.h"

namespace qrytide::relay {

// Pins X-Forwarded-Proto and X-Forwarded-For per connection: the values the
// first request of a connection carries (the scheme defaulting to https over
// TLS, else http) are set on every later request on it.
class Forwarder final : public Handler {
 public:
  std::string_view Name() const override { return "forwarder"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;
  std::optional<Served> ServeNow(const SessionPtr& session, const WriterPtr& w, const RequestPtr& r) override;
};

// Answers ACME HTTP-01 requests through the process's certificate
// configuration; other requests go on. Without a configuration every request
// gets 500 with no body.
class ACMECHallenger final : public Handler {
 public:
  std::string_view Name() const override { return "acme-challenger"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;
};

// Redirects (301) a request whose X-Forwarded-Proto is not "https" to the same
// Host, path and query over https, and closes its connection.
class SecureRedirect final : public Handler {
 public:
  std::string_view Name() const override { return "secure-redirect"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;
};

// Redirects (302) every request to destination + the request's path and query.
class URLRedirect final : public Handler {
 public:
  explicit URLRedirect(std::string destination) : destination_(std::move(destination)) {}
  std::string_view Name() const override { return "url-redirect"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;
  const std::string& destination() const { return destination_; }

 private:
  std::string destination_;  // "scheme://host[:port]"
};

// Null unless the address parses with the scheme http or https and a host;
// only scheme, host and port are kept.
std::shared_ptr<URLRedirect> NewURLRedirect(std::string_view address);

// Sends the request upstream for `host`, telling it the rule's domain in
// X-Forwarded-Host.
class HostRewrite final : public Handler {
 public:
  HostRewrite(std::string original, std::string host) : original_(std::move(original)), host_(std::move(host)) {}
  std::string_view Name() const override { return "host-rewriter"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;

 private:
  std::string original_;
  std::string host_;
};

// Terminal: the built-in working-tunnel page for every path and method.
class HelloWorld final : public Handler {
 public:
  std::string_view Name() const override { return "helloworld"; }
  Task<Served> Serve(SessionPtr session, WriterPtr w, RequestPtr r) override;
};

}  // namespace qrytide::relay
