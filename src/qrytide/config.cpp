/*
 * Keeps the configuration's rule lists and saves the whole configuration as JSON. Rules are held
 * by pointer, and the editing methods replace or remove them through two shared helpers that skip
 * null entries. Saving has two stages: Snapshot turns the configuration into text and gives it a
 * rising number, then Write replaces the file unless a higher number has already reached that
 * path. The number and the record of written files are shared by the whole process.
 */
#include "qrytide/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "modules/trace/trace.h"
#include "qrytide/config_file.h"
#include "platform/files.h"

namespace qrytide {
namespace {

// Snapshots count from 1, so the first one is above the 0 that Write assumes for a path not yet
// written.
std::atomic<std::uint64_t> gGeneration{0};

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal, given only the start of `b`, would read past its
  // end if `b` were shorter.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Replaces the first element that matches, else appends.
template <class P, class Match>
void replaceOrAppend(std::vector<P>& list, P rule, Match match) {
  // `match` must not look at `rule`, which is moved from; callers copy the key they compare before
  // the call.
  auto it = std::find_if(list.begin(), list.end(), [&](const P& r) { return r && match(*r); });
  if (it != list.end()) {
    *it = std::move(rule);
  } else {
    list.push_back(std::move(rule));
  }
}

// Removes every element that matches, keeping the order of the rest.
template <class P, class Match>
bool removeAll(std::vector<P>& list, Match match) {
  auto before = list.size();
  std::erase_if(list, [&](const P& r) { return r && match(*r); });
  return list.size() != before;
}

}  // namespace

// Sync and rename errors always get a message of their own. Create and write errors get one only
// with wrapTempErrors; otherwise they leave the switch and are returned as they came.
platform::Status WriteFileReplacing(const std::string& path, std::string_view bytes, bool wrapTempErrors) {
  auto done = platform::replaceFileSteps(path, bytes, kConfigFileMode);
  if (done) return platform::ok();
  auto& [step, err] = done.error();
  switch (step) {
    case platform::ReplaceStep::create:
      if (!wrapTempErrors) break;
      return platform::fail(platform::Error::wrap("failed to create temp configuration file", std::move(err)));
    case platform::ReplaceStep::write:
      if (!wrapTempErrors) break;
      return platform::fail(platform::Error::wrap("failed to encode configuration", std::move(err)));
    case platform::ReplaceStep::sync:
      return platform::fail(platform::Error::wrap("failed to sync temp configuration file", std::move(err)));
    case platform::ReplaceStep::rename:
      return platform::fail(platform::Error::wrap("failed to rename temp configuration file", std::move(err)));
  }
  return platform::fail(std::move(err));
}

// Unmanaged waives Key and Hostname, but ServerKey and ServerHost are needed in either case.
bool Configuration::IsValid() const {
  return (Unmanaged || (!Key.empty() && !Hostname.empty())) && !ServerKey.empty() &&
         !ServerHost.empty();
}

std::string Configuration::RuntimeVersion() const {
  if (IsUpdated && Update) return Update->Version;
  return Version;
}

HttpRule Configuration::GetHttpRule(std::string_view name) const {
  for (const auto& r : Https) {
    // Only the stored domain is lowered, so `name` must already be in lower case: "A.test" finds
    // nothing.
    if (r && toLower(r->Domain) == name) return r;
  }
  return nullptr;
}

void Configuration::SetHttpRule(HttpRule rule) {
  if (!rule) return;
  const std::string domain = rule->Domain;
  replaceOrAppend(Https, std::move(rule), [&](const auto& r) { return r.Domain == domain; });
}

bool Configuration::UpdateHttpRule(HttpRule rule) {
  if (!rule) return false;
  SetHttpRule(std::move(rule));
  return true;
}

bool Configuration::RemoveHttpRule(const HttpRule& rule) {
  if (!rule) return false;
  return removeAll(Https, [&](const auto& r) { return equalFold(r.Domain, rule->Domain); });
}

bool Configuration::ResetPortRule(const PortRule& rule) {
  if (!rule) return false;
  auto it = std::find_if(Ports.begin(), Ports.end(),
                         [&](const PortRule& r) { return r && r->Port == rule->Port; });
  if (it == Ports.end()) return false;
  // The change is made on a copy that then takes the old rule's place, so holders of the old
  // pointer do not see it change under them.
  auto reset = std::make_shared<wirlet::PortServiceRule>(**it);
  reset->Destination.clear();
  reset->DstPort = 0;
  reset->Firewall = {};
  *it = std::move(reset);
  return true;
}

void Configuration::SetPort(PortRule rule) {
  if (!rule) return;
  const int port = rule->Port;
  replaceOrAppend(Ports, std::move(rule), [&](const auto& r) { return r.Port == port; });
}

bool Configuration::UpdatePortRule(PortRule rule) {
  if (!rule) return false;
  SetPort(std::move(rule));
  return true;
}

bool Configuration::RemovePort(const PortRule& rule) {
  if (!rule) return false;
  return removeAll(Ports, [&](const auto& r) { return r.Port == rule->Port; });
}

void Configuration::SetPortMapping(PortMapping rule) {
  // Appends without looking for the same ListenPort, unlike UpdatePortMapping, which replaces the
  // first match. RemovePortMapping drops all entries with the port.
  if (rule) PortMappings.push_back(std::move(rule));
}

bool Configuration::UpdatePortMapping(PortMapping rule) {
  if (!rule) return false;
  const int port = rule->ListenPort;
  replaceOrAppend(PortMappings, std::move(rule), [&](const auto& r) { return r.ListenPort == port; });
  return true;
}

bool Configuration::RemovePortMapping(const PortMapping& rule) {
  if (!rule) return false;
  return removeAll(PortMappings, [&](const auto& r) { return r.ListenPort == rule->ListenPort; });
}

ConfigSnapshot Configuration::Snapshot() const {
  // When StoredRules is set, its rules go to disk instead of the live ones. Clearing it on the
  // copy ends the recursion after one step.
  if (StoredRules) {
    Configuration stored = *this;
    stored.Https = StoredRules->Https;
    stored.Ports = StoredRules->Ports;
    stored.StoredRules.reset();
    return stored.Snapshot();
  }
  auto text = json::marshalIndent(*this);
  if (text) *text += "\n";
  // A marshalling failure travels inside the snapshot and is reported by Write.
  return ConfigSnapshot(ConfigPath, std::move(text), ++gGeneration);
}

platform::Status Configuration::Save() const { return Snapshot().Write(); }

platform::Status ConfigSnapshot::Write() const {
  if (path_.empty()) return platform::fail("invalid (zero-length) path value to configuration");
  if (!bytes_) return platform::fail(bytes_.error());
  // One save at a time, so two never share the temporary file; a snapshot
  // older than the one already on disk is not written back over it.
  static std::mutex mutex;
  static std::map<std::string, std::uint64_t> written;
  std::lock_guard lock(mutex);
  auto& last = written[path_];
  // If snapshot 6 was written first, snapshot 5 returns success without touching the file. An
  // equal number is written again.
  if (generation_ < last) return platform::ok();
  QRY_CHECK(WriteFileReplacing(path_, *bytes_));
  // Recorded after the write, so a failed save does not count as being on disk.
  last = generation_;
  trace::Debug("saved configuration file");
  return platform::ok();
}

Configuration& DefaultConfig() {
  // Built on the first call and shared by all callers, who get a reference they can modify; no
  // lock is taken here.
  static Configuration config;
  return config;
}

}  // namespace qrytide
