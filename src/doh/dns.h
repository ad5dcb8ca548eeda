// Plain DNS queries (service records) through the system's name servers, or
// through servers chosen instead of them.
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

}  // namespace qrytide::doh
