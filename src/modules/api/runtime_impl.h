// The handlers behind addRuntimeRoutes, one file per group, and what the
// traffic-rule handlers share with them; used by this folder alone.
#pragma once

#include <string_view>

#include "modules/api/resolver.h"
#include "platform/http/request.h"

namespace qrytide::api {

// The texts of a reply when there is no edge session, and of any other
// failure a caller cannot act on.
inline constexpr std::string_view kNoClient = "wirlet default client is invalid (nil)";
inline constexpr std::string_view kInternalError = "internal system error";

using RuntimeHandler = platform::Task<platform::Status> (*)(const Collaborators&, http::ResponseWriter&,
                                                            http::Request&);

// ports.cpp
platform::Task<platform::Status> listPorts(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);
platform::Task<platform::Status> allocatePort(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);
platform::Task<platform::Status> releasePort(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);

// tunnel_control.cpp
platform::Task<platform::Status> tunStart(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);
platform::Task<platform::Status> tunShutdown(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);
platform::Task<platform::Status> tunRestart(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);

// software.cpp
platform::Task<platform::Status> updateSoftware(const Collaborators& parts, http::ResponseWriter& w,
                                                http::Request& r);
platform::Task<platform::Status> revertSoftwareUpdate(const Collaborators& parts, http::ResponseWriter& w,
                                                      http::Request& r);

// health.cpp
platform::Task<platform::Status> checkHealth(const Collaborators& parts, http::ResponseWriter& w, http::Request& r);

// Writes the configuration's snapshot on a worker.
platform::Task<platform::Status> saveConfig(const Configuration& config);

}  // namespace qrytide::api
