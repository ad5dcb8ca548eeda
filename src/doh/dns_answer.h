// Reading one DNS answer message (as a name server sent it) into the records
// the lookups of dns.h return, apart from getting it. Each returns the
// library's status: ARES_SUCCESS, or why the message gave no records.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "doh/dns.h"

namespace qrytide::doh {

// Service records, each target fully qualified.
int readSrvAnswer(std::span<const unsigned char> message, std::vector<ServiceRecord>& out);
// The A (or AAAA) addresses as texts, appended.
int readHostAnswer(std::span<const unsigned char> message, bool ipv6, std::vector<std::string>& out);
// The name servers, fully qualified, appended.
int readNsAnswer(std::span<const unsigned char> message, std::vector<std::string>& out);

}  // namespace qrytide::doh
