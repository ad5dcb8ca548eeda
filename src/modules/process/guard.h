// The single-instance guard: a running tunnel holds a loopback TCP listener
// whose port it records in the configuration ("monitor"."port"); a starting
// instance that can connect to the recorded port knows another one runs.
#pragma once

#include <chrono>

#include "platform/error.h"
#include "platform/loop.h"

namespace qrytide::process {

// Ports are drawn from [kFirstPort, kFirstPort + kPortRange).
inline constexpr int kFirstPort = 30000;
inline constexpr int kPortRange = 20000;
inline constexpr int kListenTries = 10;
// How long the guard keeps an accepted connection open before closing it.
inline constexpr std::chrono::seconds kHoldConnection{1};

// The parts of Check and Acquire that do not touch the configuration.
// CheckPort: whether a TCP connection to 127.0.0.1:port opens.
bool CheckPort(int port);
// Listen: opens the guard listener (not inherited by child processes), starts
// its accept task on `ex` and returns the port.
platform::Result<int> Listen(platform::Executor ex);

}  // namespace qrytide::process
