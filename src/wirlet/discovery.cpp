/*
 * Turns one server URI into the list of base URIs a session can rotate through. The host is cut
 * from the URI, its SRV records are looked up over DNS-over-HTTPS or the system resolver, and the
 * targets are trimmed and sorted. If the lookup fails, or the records are none or all alike, the
 * list is just the given URI, so callers get at least one entry.
 */
#include "wirlet/discovery.h"

#include <algorithm>
#include <charconv>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "doh/doh.h"

namespace qrytide::wirlet {

namespace {

platform::Result<std::string> hostOf(const std::string& uri) {
  auto u = boost::urls::parse_uri_reference(uri);
  if (!u) return platform::fail(fmt::format("parse {:?}: {}", uri, u.error().message()));
  return std::string(u->host_address());
}

// The parts are views into `s`, so the text must outlive them. With skipEmpty false, "1  2" (two
// spaces) gives three parts, the middle one empty; with true it gives two.
std::vector<std::string_view> splitOn(std::string_view s, char sep, bool skipEmpty) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto end = s.find(sep, start);
    auto part = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!skipEmpty || !part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The whole token must be a number from 0 to 65535 after an optional plus sign; "65536", "80x" and
// "" fail and leave `out` untouched.
bool readU16(std::string_view t, std::uint16_t& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty() || v > 0xffff) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

bool SRVList::Less(std::size_t i, std::size_t j) const {
  const auto &a = Records[i], &b = Records[j];
  return a.Priority < b.Priority || (a.Priority == b.Priority && a.Weight > b.Weight);
}

void SRVList::Sort() {
  std::sort(Records.begin(), Records.end(), [](const SRV& a, const SRV& b) {
    return a.Priority < b.Priority || (a.Priority == b.Priority && a.Weight > b.Weight);
  });
}

SRVList srvFromAnswers(const std::vector<doh::Answer>& answers) {
  SRVList out;
  for (const auto& a : answers) {
    // Empty parts count here, so "10 5 443 host" passes, but a doubled space makes five parts and
    // the record is skipped.
    if (a.Type != doh::kTypeSRV || splitOn(a.Data, ' ', false).size() != 4) continue;
    // Read in order like "%d %d %d %s": the first field that does not read
    // ends the reading and leaves the rest zero or empty.
    auto tokens = splitOn(a.Data, ' ', true);
    SRV r;
    std::uint16_t* nums[] = {&r.Priority, &r.Weight, &r.Port};
    std::size_t i = 0;
    while (i < 3 && i < tokens.size() && readU16(tokens[i], *nums[i])) ++i;
    // "10 x 443 host" stops at "x": Priority is 10, Weight and Port stay 0 and Target stays empty.
    if (i == 3 && tokens.size() > 3) r.Target = tokens[3];
    out.Records.push_back(std::move(r));
  }
  return out;
}

platform::Task<platform::Result<SRVList>> getServiceRecordsRaw(std::string uri, bool useDoh) {
  QRY_CO_TRY(auto host, hostOf(uri));
  if (useDoh) {
    auto r = co_await doh::LookupAsync("_https._tcp." + host, doh::kTypeSRV);
    if (!r) co_return platform::fail(std::move(r).error());
    co_return srvFromAnswers(r->Answers);
  }
  // The system lookup is an ordinary call, so it is offloaded instead of holding up the loop; the
  // job owns its copy of the host.
  auto job = [host] { return doh::LookupSRV("https", "tcp", host); };
  auto r = co_await platform::offload(std::move(job));
  if (!r) co_return platform::fail(std::move(r).error());
  co_return SRVList{std::move(*r)};
}

platform::Task<platform::Result<SRVList>> getServiceRecords(std::string uri, bool useDoh) {
  QRY_CO_TRY(auto list, co_await getServiceRecordsRaw(std::move(uri), useDoh));
  for (auto& r : list.Records)
    if (!r.Target.empty() && r.Target.back() == '.') r.Target.pop_back();
  list.Sort();
  co_return list;
}

platform::Result<bool> isServiceHA(const SRVList& records) {
  if (records.Records.empty()) return platform::fail("invalid input)");
  const auto& first = records.Records.front();
  return std::all_of(records.Records.begin(), records.Records.end(), [&](const SRV& r) {
    return r.Target == first.Target && r.Port == first.Port && r.Priority == first.Priority &&
           r.Weight == first.Weight;
  });
}

platform::Task<std::vector<std::string>> serverURIs(std::string uri, bool useDoh) {
  auto records = co_await getServiceRecords(uri, useDoh);
  if (!records) co_return std::vector<std::string>{uri};
  auto ha = isServiceHA(*records);
  // An error here means an empty list; it is tested first because `*ha` may be read only on
  // success.
  if (!ha || *ha) co_return std::vector<std::string>{uri};
  std::vector<std::string> out;
  for (const auto& r : records->Records) out.push_back("https://" + r.Target);
  co_return out;
}

}  // namespace qrytide::wirlet
