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

// Waits a random 50 to 549 ms (so instances started together do not race
// each other), then Check. Blocks the calling thread: not for the loop.
bool CheckWithWait();

// True when the configuration records a guard port other than 0 and a TCP
// connection to 127.0.0.1 at that port opens; the connection is closed at
// once. A failed connection means no instance is running. Blocking.
bool Check();

// Takes the guard: listens on 127.0.0.1 at a random port (up to ten tries),
// serves the listener on `ex` for the rest of the process, records the port
// in the configuration and saves it. A save error is returned with the
// listener already serving. Runs where the configuration is owned (the
// command line, before the loop takes the configuration over): the save
// blocks.
platform::Status Acquire(platform::Executor ex);

// The parts of Check and Acquire that do not touch the configuration.
// CheckPort: whether a TCP connection to 127.0.0.1:port opens.
bool CheckPort(int port);
// Listen: opens the guard listener (not inherited by child processes), starts
// its accept task on `ex` and returns the port.
platform::Result<int> Listen(platform::Executor ex);

}  // namespace qrytide::process
