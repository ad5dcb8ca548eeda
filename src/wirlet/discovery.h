// Edge server discovery: an edge server run as several machines publishes
// "_https._tcp.<host>" service records; a session rotates through them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "doh/dns.h"
#include "doh/response.h"
#include "platform/loop.h"

namespace qrytide::wirlet {

using SRV = doh::ServiceRecord;

// Service records in priority order: lower priority first, then higher weight.
struct SRVList {
  std::vector<SRV> Records;
  std::size_t Len() const { return Records.size(); }
  bool Less(std::size_t i, std::size_t j) const;
  void Swap(std::size_t i, std::size_t j) { std::swap(Records[i], Records[j]); }
  void Sort();
};

// The records of the URI's host as the lookup gives them: through
// DNS-over-HTTPS when `useDoh`, else through the system resolver.
platform::Task<platform::Result<SRVList>> getServiceRecordsRaw(std::string uri, bool useDoh);
// The same with one trailing dot taken off each target, sorted.
platform::Task<platform::Result<SRVList>> getServiceRecords(std::string uri, bool useDoh);
// True when every entry is one and the same record (one entry, for distinct
// records); an empty list is an error.
platform::Result<bool> isServiceHA(const SRVList& records);
// The base URIs of a new session client: "https://<target>" per record in
// order when there are two or more, else the given URI alone.
platform::Task<std::vector<std::string>> serverURIs(std::string uri, bool useDoh);

// The SRV records among DNS-over-HTTPS answers ("priority weight port target").
SRVList srvFromAnswers(const std::vector<doh::Answer>& answers);

}  // namespace qrytide::wirlet
