// The inspector's folders, the list of captures and the live feed.
#include <filesystem>
#include <mutex>

#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/deadline.h"
#include "platform/files.h"
#include "qrytide/config.h"

namespace qrytide::inspector {

eventBroadcaster Broadcaster;

namespace {

// Written by Init and Close (on the runner's thread, or a worker during
// Reset), read by captures on the loop.
std::mutex foldersMutex;
Folders remembered;

std::vector<std::shared_ptr<HttpRequest>> store;

Status initFolders(const std::string& dir) {
  const std::string base = dir + "/inspector";
  const Folders made{base + "/requests", base + "/response", base + "/assets"};
  QRY_CHECK(platform::mkdirAll(base, kFolderMode));
  std::lock_guard lock(foldersMutex);
  for (auto [path, slot] : {std::pair{&made.requests, &remembered.requests},
                            std::pair{&made.response, &remembered.response},
                            std::pair{&made.assets, &remembered.assets}}) {
    QRY_CHECK(platform::mkdirAll(*path, kFolderMode));
    *slot = *path;
  }
  return platform::ok();
}

}  // namespace

Folders folders() {
  std::lock_guard lock(foldersMutex);
  return remembered;
}

platform::Mutex& storeMutex() {
  static platform::Mutex mutex;
  return mutex;
}

Status Init() { return initFolders(DefaultConfig().DirPath); }

void Close() {
  std::lock_guard lock(foldersMutex);
  for (const auto* path : {&remembered.requests, &remembered.response, &remembered.assets}) {
    if (path->empty()) continue;
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
  }
}

Task<Status> Reset() {
  auto lock = co_await storeMutex().lock();
  if (!lock) co_return platform::fail(lock.error());
  store.clear();
  // The configuration is read on the loop; the worker gets the folder.
  std::string dir = DefaultConfig().DirPath;
  // Named and awaited apart from co_return (g++ 12 destroys a capturing
  // temporary twice there).
  auto remake = [dir] {
    Close();
    return initFolders(dir);
  };
  auto st = co_await platform::offload(std::move(remake));
  co_return st;
}

Task<void> SaveRequest(std::shared_ptr<HttpRequest> r) {
  auto lock = co_await storeMutex().lock();
  if (!lock) co_return;
  store.push_back(r);
  Event e;
  e.Type = "update";
  e.Requests.push_back(*r);
  co_await Broadcaster.Send(e);
}

Task<std::vector<HttpRequest>> GetRequests() {
  auto lock = co_await storeMutex().lock();
  std::vector<HttpRequest> out;
  if (!lock) co_return out;
  out.reserve(store.size());
  for (const auto& r : store) out.push_back(*r);
  co_return out;
}

std::shared_ptr<HttpRequest> GetRequestForID(const UID& id) {
  for (const auto& r : store) {
    if (r->ID == id) return r;
  }
  return nullptr;
}

Task<void> eventBroadcaster::Send(const Event& e) {
  const std::string text = json::encode(e);
  auto lock = co_await mutex_.lock();
  if (!lock) co_return;
  std::vector<platform::StreamPtr> kept;
  kept.reserve(subscribers_.size());
  for (auto& s : subscribers_) {
    auto st = co_await platform::withTimeout(s->write(text), writeLimit);
    if (st) kept.push_back(s);
  }
  subscribers_ = std::move(kept);
}

Task<void> eventBroadcaster::Subscribe(platform::StreamPtr conn) {
  if (!conn) co_return;
  auto lock = co_await mutex_.lock();
  if (!lock) co_return;
  subscribers_.push_back(std::move(conn));
}

}  // namespace qrytide::inspector
