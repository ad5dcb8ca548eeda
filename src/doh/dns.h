// Plain DNS queries (service records) through the system's name servers, or
// through servers chosen instead of them; and a client bound to one server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qrytide::doh {

struct ServiceRecord {
  std::string Target;
  std::uint16_t Port = 0;
  std::uint16_t Priority = 0;
  std::uint16_t Weight = 0;
};

// The service records of "_service._proto.name", as the server lists them.
// Blocking: run it on the worker pool.
platform::Result<std::vector<ServiceRecord>> LookupSRV(const std::string& service,
                                                       const std::string& proto,
                                                       const std::string& name);

// Replaces the system's name servers for later lookups ("127.0.0.1:5353",
// several separated by commas); an empty text returns to the system's.
void SetNameServers(std::string servers);

// A DNS client that sends every query to one server, "host:port"; a host
// name there is looked up with the system's resolver first. Queries go over
// UDP and again over TCP when the answer is truncated; each lookup ends
// within 5 seconds (2 tries). Blocking: run it on the worker pool.
class Client {
 public:
  explicit Client(std::string server) : server_(std::move(server)) {}
  const std::string& server() const { return server_; }

  // The IPv4 then the IPv6 addresses of the name, as texts.
  platform::Result<std::vector<std::string>> LookupHost(const std::string& name) const;
  // The name servers of the domain, fully qualified ("ns1.example.com.").
  platform::Result<std::vector<std::string>> LookupNS(const std::string& name) const;

 private:
  std::string server_;
};

}  // namespace qrytide::doh
