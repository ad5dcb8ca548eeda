// Name resolution through c-ares, the one resolver of the program (no system
// library lookups): the name servers in force, host lookups within a time
// limit, and a channel for other queries. Blocking: for the worker pool.
#pragma once

#include <ares.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace qrytide::platform::dns {

// Replaces the system's name servers for later queries ("127.0.0.1:5353",
// several separated by commas); an empty text returns to the system's.
void setNameServers(std::string servers);
// The name servers set, "" for the system's.
std::string nameServers();

// The addresses of a host name as text ("192.0.2.1", "::1"): the hosts file,
// then the name servers; a trailing dot (a fully qualified name) is accepted. Fails with "lookup <host>: no such host", or with
// "lookup <host>: i/o timeout" (a timeout) once the deadline passes.
Result<std::vector<std::string>> lookupHost(const std::string& host, Deadline deadline);

// "lookup <name>: <why>" for a c-ares status; "not found" reads "no such host".
std::string lookupError(const std::string& name, int status);

// A c-ares channel; its queries are driven by run, and ending the channel
// ends those still pending (their callbacks see ARES_EDESTRUCTION).
class Channel {
 public:
  // On the servers ("127.0.0.1:53,[::1]:53"; "" for the system's), with
  // timeoutMs and tries as the library's options (0 keeps its defaults).
  // Fails with the library's text.
  static Result<Channel> open(const std::string& servers, int timeoutMs = 0, int tries = 0);
  Channel(Channel&& o) noexcept : ch_(std::exchange(o.ch_, nullptr)) {}
  Channel& operator=(Channel&&) = delete;
  ~Channel();

  ares_channel get() const { return ch_; }
  // Processes answers and retries until done() holds, nothing is pending,
  // or the deadline passes.
  void run(const std::function<bool()>& done, Deadline deadline = kNoDeadline);

 private:
  explicit Channel(ares_channel ch) : ch_(ch) {}
  ares_channel ch_;
};

}  // namespace qrytide::platform::dns
