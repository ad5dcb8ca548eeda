// The management API's port, tunnel-control, software-update and health
// endpoints, added to a resolver's route table by addRuntimeRoutes.
//
// A software update or revert that asks for a restart ends the process: a
// task waits exitSettings().delay on its clock, logs out of the edge session
// and exits with status 1.
//
//   api::SetExitSettings({.delay = 200ms});   // a test's child process
#pragma once

#include <chrono>

#include "platform/clock.h"

namespace qrytide::api {

class APIResolver;

// How long the exit task of an update or revert waits before it ends the
// process, so the caller can read its reply.
inline constexpr std::chrono::seconds kExitDelay{5};
// The limit of one health probe's TCP dial.
inline constexpr std::chrono::seconds kProbeTimeout{2};

struct ExitSettings {
  platform::Clock* clock = &platform::steadyClock();
  platform::Clock::duration delay = kExitDelay;
};
// Read when an exit task starts; set before the API serves.
const ExitSettings& exitSettings();
void SetExitSettings(ExitSettings settings);

// Adds the ports, tun, software and health routes.
void addRuntimeRoutes(APIResolver& resolver);

}  // namespace qrytide::api
