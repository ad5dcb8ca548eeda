// The uptime monitor: at a fixed interval it probes the published services
// (TCP port rules, then HTTP rules, stopping at the first probe that passes)
// and asks the tunnel to end the session after a number of failed checks in
// a row.
//
//   auto m = service::NewConnMonitor(ex, 60, 3);
//   m->Tun = tun;
//   m->Init(&config);
//   tun->SetEventPublisher(m);
//   m->Start();
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "modules/service/monitor.h"
#include "wirlet/rules.h"

namespace qrytide::service {

// The bound of every probe's connection, TLS handshake and response.
inline constexpr std::chrono::seconds kProbeTimeout{10};

class ConnMonitor final : public Watchdog {
 public:
  // A record without settings; Init gives it 180 s and a limit of 1.
  explicit ConnMonitor(platform::Executor ex, platform::Clock* clock = &platform::steadyClock());

  // "invalid (nil) configuration" without one; otherwise state 1.
  platform::Status Init(Configuration* config);

  // The roots the HTTPS probe trusts: a PEM file, or empty for the system's.
  std::string probeCaFile;

  int Interval() const { return interval_; }
  int MaxErrors() const { return maxErrors_; }

  // One check over the configuration as it is now: whether any probe
  // counted (tested) and whether one passed.
  platform::Task<std::pair<bool, bool>> stat();

 private:
  friend std::shared_ptr<ConnMonitor> NewConnMonitor(platform::Executor, int, int, platform::Clock*);
  platform::Task<void> watch(std::shared_ptr<Generation> gen) override;
  const char* taskName() const override { return "connection monitor"; }

  int interval_ = 0;
  int maxErrors_ = 0;
};

// Interval raised to 30 s when below; a limit of 2 when 0 or less.
std::shared_ptr<ConnMonitor> NewConnMonitor(platform::Executor ex, int interval, int maxErrors,
                                            platform::Clock* clock = &platform::steadyClock());

struct HostPort {
  std::string host;
  int port = 0;
  bool staticOnly = false;
};

// Where an HTTP rule's upstream listens: its destination and port, else its
// upstream URL's host and port, else (a web root only) nowhere.
platform::Result<HostPort> getHostPort(const wirlet::HttpServiceRule& rule);

// Whether a TCP connection to host:port opens within kProbeTimeout.
platform::Task<bool> isAppAvailable(std::string host, int port);

// Whether the site answers HEAD / with a status below 500: over TLS to the
// rule's domain on 443 (the roots of caFile, the system's when empty; name
// checked) for a secure rule, else to host:port. The handshake and the
// response are bounded by kProbeTimeout on `clock`.
platform::Task<bool> isHttpAvailable(const wirlet::HttpServiceRule& rule, std::string host, int port,
                                     platform::Clock& clock, std::string caFile = {});

}  // namespace qrytide::service
