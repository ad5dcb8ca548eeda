// Self-update through the API: download and record a newer release, or
// disable a recorded one, each optionally followed by an exit of the process
// so that the next start runs the chosen executable.
#include <string>

#include "modules/api/reply.h"
#include "modules/api/runtime.h"
#include "modules/api/runtime_impl.h"
#include "modules/release/release.h"
#include "modules/trace/trace.h"
#include "platform/output.h"
#include "wirlet/client/tunnel.h"
#include "wirlet/session.h"

namespace qrytide::api {

using platform::Status;
using platform::Task;

namespace {

constexpr const char* kUpdateExit = "applied client software update, exiting the client program";
constexpr const char* kRevertExit = "remove client software update, exiting the client program";

// Waits, logs out of the edge session and ends the process with status 1.
// The tunnel is left running: the process ends under it. A wait cut short
// (the loop or its clock going away) ends nothing.
Task<void> exitAfterDelay(std::string reason, ExitSettings settings) {
  if (!co_await settings.clock->sleepFor(settings.delay)) co_return;
  if (auto client = wirlet::client::DefaultClient()) {
    trace::Info(reason);
    (void)co_await wirlet::client::Logout(client);
    wirlet::client::SetDefaultClient(nullptr);
  } else {
    trace::Error(kNoClient);
  }
  platform::exit_process(1);
}

// Started just before the handler writes its reply.
Task<void> startExitTask(const char* reason) {
  auto ex = co_await platform::asio::this_coro::executor;
  platform::spawn(ex, exitAfterDelay(reason, exitSettings()), "client software exit");
}

}  // namespace

Task<Status> updateSoftware(const Collaborators& parts, http::ResponseWriter& w, http::Request& r) {
  wirlet::UpdateClientResponse reply;
  auto answer = [&] { return jsonEncode(w, reply); };
  wirlet::UpdateClientRequest request;
  if (auto st = co_await jsonDecode(*r.body, request); !st) {
    trace::Error(st.error().message());
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  Configuration* config = parts.config;
  if (!config) {
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  // "force" is read and not passed on: only a newer release is taken.
  auto job = [copy = *config, running = config->RuntimeVersion()] { return release::Update(copy, false, true, running); };
  auto update = co_await platform::offload(std::move(job));
  if (!update) {
    trace::Error(update.error().message());
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  update->Enable = request.Enable;
  config->Update = *update;
  if (auto st = co_await saveConfig(*config); !st) {
    trace::Error(st.error().message());
    reply.Error = kInternalError;
    (void)co_await answer();
    co_return platform::ok();
  }
  reply.Status = true;
  reply.Updated = true;
  if (request.Restart) {
    reply.Restart = true;
    co_await startExitTask(kUpdateExit);
  }
  (void)co_await answer();
  co_return platform::ok();
}

Task<Status> revertSoftwareUpdate(const Collaborators& parts, http::ResponseWriter& w, http::Request&) {
  wirlet::RevertClientResponse reply;
  Configuration* config = parts.config;
  if (!config || !config->Update) {
    reply.Error = "no updated client software to disable or revert";
  } else if (!config->Update->Enable) {
    reply.Status = true;
  } else {
    config->Update->Enable = false;
    if (auto st = co_await saveConfig(*config); !st) {
      trace::Error(st.error().message());
      reply.Error = kInternalError;
    } else {
      reply.Status = true;
      reply.Restart = true;
      co_await startExitTask(kRevertExit);
    }
  }
  (void)co_await jsonEncode(w, reply);
  co_return platform::ok();
}

}  // namespace qrytide::api
