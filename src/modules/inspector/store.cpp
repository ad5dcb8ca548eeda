// The inspector's folders, the list of captures and the live feed.
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <mutex>

#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/deadline.h"
#include "platform/files.h"
#include "qrytide/config.h"

namespace qrytide::inspector {

// SaveRequest and Follow both call it while holding the store mutex, which puts a subscriber's
// first list and the later updates in one order.
eventBroadcaster Broadcaster;

namespace {

namespace fs = std::filesystem;

// Written by Init, Close and Reset (on the runner's thread, or a worker
// during Reset), read by captures on the loop. Held only for quick steps (a
// rename, a mkdir), never through a deletion, which would stall the loop.
std::mutex foldersMutex;
// A path stays empty until its folder has been made. Guarded by foldersMutex.
Folders remembered;

// Oldest first: SaveRequest appends and trimStore cuts from the front. The captures are shared, so
// one that leaves the list may still be in use elsewhere; its `dropped` flag tells storeAnswer so.
std::vector<std::shared_ptr<HttpRequest>> store;

Folders foldersUnder(const std::string& dir) {
  const std::string base = dir + "/inspector";
  return {base + "/requests", base + "/response", base + "/assets"};
}

// Makes the folders and remembers them, the first failure ending it. Under
// foldersMutex.
Status makeFolders(const Folders& made) {
  for (auto [path, slot] : {std::pair{&made.requests, &remembered.requests},
                            std::pair{&made.response, &remembered.response},
                            std::pair{&made.assets, &remembered.assets}}) {
    // Each path is stored only after its own mkdir, so when the second folder fails, the first
    // path is already new and the other two keep their earlier values.
    QRY_CHECK(platform::mkdirAll(*path, kFolderMode));
    *slot = *path;
  }
  return platform::ok();
}

Status initFolders(const std::string& dir) {
  // The parent is made before the lock is taken, which leaves only the three folders themselves to
  // make under it.
  QRY_CHECK(platform::mkdirAll(dir + "/inspector", kFolderMode));
  std::lock_guard lock(foldersMutex);
  return makeFolders(foldersUnder(dir));
}

std::vector<std::string> rememberedPaths() {
  std::lock_guard lock(foldersMutex);
  std::vector<std::string> out;
  for (const auto* path : {&remembered.requests, &remembered.response, &remembered.assets}) {
    // A folder that was never made has an empty path, which must not reach removeTree.
    if (!path->empty()) out.push_back(*path);
  }
  return out;
}

// Renames the remembered folders aside and makes them afresh under `dir`,
// all under the lock (a rename and a mkdir each), and returns the trees left
// to delete. A folder that cannot be renamed is emptied in place under the
// lock, the only way to keep its files out of the fresh folders.
struct Renewed {
  Status made;
  std::vector<std::string> old;
};
Renewed renewFolders(const std::string& dir) {
  static unsigned sequence = 0;  // under foldersMutex
  // A failure here does not end the call: the old folders are still moved aside and returned for
  // deletion, and only the making of fresh ones is skipped.
  Renewed out{platform::mkdirAll(dir + "/inspector", kFolderMode), {}};
  std::lock_guard lock(foldersMutex);
  for (const auto* path : {&remembered.requests, &remembered.response, &remembered.assets}) {
    if (path->empty()) continue;
    // Gives names such as "requests.old-812-3": the process ID keeps processes apart, the sequence
    // keeps repeated resets apart. The new name lies beside the old one, so the rename needs no
    // copying of files.
    std::string aside = fmt::format("{}.old-{}-{}", *path, ::getpid(), ++sequence);
    std::error_code ec;
    fs::rename(*path, aside, ec);
    if (!ec) {
      out.old.push_back(std::move(aside));
    } else if (fs::exists(*path, ec)) {
      removeTree(*path);
    }
  }
  // Must follow the renames: makeFolders overwrites the remembered paths the loop reads, and would
  // otherwise make folders that are then moved aside.
  if (out.made) out.made = makeFolders(foldersUnder(dir));
  return out;
}

void removeTrees(const std::vector<std::string>& trees) {
  for (const auto& tree : trees) removeTree(tree);
}

// Drops the oldest captures beyond the bounds, never the newest, and returns
// their files. Under the store mutex.
std::vector<std::string> trimStore() {
  const auto& limits = settings();
  std::uint64_t bytes = 0;
  for (const auto& r : store) bytes += r->diskBytes();
  std::size_t drop = 0;
  // With maxCaptures 3, maxDiskBytes 25 and five captures of 10 bytes, the count drops two (50 to
  // 30 bytes), then the size drops a third (20 bytes), and two stay. The first condition keeps a
  // lone capture however large it is, and ends the loop at once on an empty list.
  while (store.size() - drop > 1 && (store.size() - drop > limits.maxCaptures || bytes > limits.maxDiskBytes)) {
    bytes -= store[drop]->diskBytes();
    ++drop;
  }
  std::vector<std::string> files;
  for (std::size_t i = 0; i < drop; ++i) {
    store[i]->dropped = true;
    // files() returns a fresh list, so moving out of it leaves the capture's own names intact for
    // whoever still holds it.
    for (auto& f : store[i]->files()) files.push_back(std::move(f));
  }
  store.erase(store.begin(), store.begin() + static_cast<std::ptrdiff_t>(drop));
  return files;
}

}  // namespace

// A variable, so the deletion can be replaced. The error_code form keeps a failed deletion from
// throwing; the failure is ignored.
std::function<void(const std::string&)> removeTree = [](const std::string& tree) {
  std::error_code ec;
  fs::remove_all(tree, ec);
};

Settings& settings() {
  static Settings s;
  return s;
}

// A copy taken under the lock, so a caller never reads paths while renewFolders is changing them.
Folders folders() {
  std::lock_guard lock(foldersMutex);
  return remembered;
}

platform::Mutex& storeMutex() {
  static platform::Mutex mutex;
  return mutex;
}

Task<void> removeFiles(std::vector<std::string> paths) {
  if (paths.empty()) co_return;
  auto remove = [paths = std::move(paths)] {
    for (const auto& p : paths) ::unlink(p.c_str());
  };
  (void)co_await platform::offload(std::move(remove));
}

// Handles an answer whose capture was trimmed or reset while the answer was under way: its file is
// deleted instead of being attached to a capture nobody lists.
Task<void> storeAnswer(std::shared_ptr<HttpRequest> r, HttpResponse response) {
  std::vector<std::string> gone;
  {
    auto lock = co_await storeMutex().lock();
    if (!lock) co_return;
    if (r->dropped) {
      gone = {response.ResponseFilename};
    } else {
      // A capture not yet saved takes the answer without a trim; SaveRequest trims once it joins
      // the list.
      const bool stored = std::find(store.begin(), store.end(), r) != store.end();
      r->StatusCode = response.StatusCode;
      // The name is copied before the next line moves the response away.
      r->Responses.push_back(response.ResponseFilename);
      r->responses.push_back(std::move(response));
      if (stored) gone = trimStore();
    }
  }
  co_await removeFiles(std::move(gone));
}

// Grows with each stored answer, which is why storeAnswer trims again and not just SaveRequest.
std::uint64_t HttpRequest::diskBytes() const {
  std::uint64_t n = requestBytes;
  for (const auto& r : responses) n += r.diskBytes;
  return n;
}

std::vector<std::string> HttpRequest::files() const {
  std::vector<std::string> out;
  if (!RequestFilename.empty()) out.push_back(RequestFilename);
  for (const auto& r : responses) {
    if (!r.ResponseFilename.empty()) out.push_back(r.ResponseFilename);
    if (!r.assetFilename.empty()) out.push_back(r.assetFilename);
  }
  return out;
}

Status Init() { return initFolders(DefaultConfig().DirPath); }

// The paths are copied out first, so the deletion runs without foldersMutex. It blocks the calling
// thread.
void Close() { removeTrees(rememberedPaths()); }

Task<Status> Reset() {
  std::vector<std::string> old;
  Status st = platform::ok();
  {
    auto lock = co_await storeMutex().lock();
    if (!lock) co_return platform::fail(lock.error());
    // Marked before the list lets go of them, so that an answer still on its way to one of these
    // captures is discarded by storeAnswer.
    for (const auto& r : store) r->dropped = true;
    store.clear();
    // The configuration is read on the loop; the worker gets the folder.
    std::string dir = DefaultConfig().DirPath;
    auto renew = [dir] { return renewFolders(dir); };
    // The store mutex stays held across this wait: no capture can join the emptied list until the
    // folders have been swapped.
    auto renewed = co_await platform::offload(std::move(renew));
    if (!renewed) co_return platform::fail(renewed.error());
    st = std::move(renewed->made);
    old = std::move(renewed->old);
  }
  // Holding neither lock: captures go on meanwhile.
  auto remove = [old = std::move(old)] { removeTrees(old); };
  (void)co_await platform::offload(std::move(remove));
  // A failure to make the fresh folders is reported only here, after the old trees have been dealt
  // with.
  co_return st;
}

Task<void> SaveRequest(std::shared_ptr<HttpRequest> r) {
  std::vector<std::string> gone;
  {
    auto lock = co_await storeMutex().lock();
    if (!lock) co_return;
    store.push_back(r);
    // Trimming after the append counts the new capture and, as it is the newest, keeps it.
    gone = trimStore();
    Event e;
    e.Type = "update";
    e.Requests.push_back(*r);
    // Send only queues the text, so a slow subscriber does not prolong the hold on the store
    // mutex.
    co_await Broadcaster.Send(e);
  }
  co_await removeFiles(std::move(gone));
}

Task<std::vector<HttpRequest>> GetRequests() {
  auto lock = co_await storeMutex().lock();
  std::vector<HttpRequest> out;
  if (!lock) co_return out;
  out.reserve(store.size());
  for (const auto& r : store) out.push_back(*r);
  co_return out;
}

Task<Status> Follow(EventSinkPtr sink) {
  if (!sink) co_return platform::fail("inspector: no subscriber");
  auto lock = co_await storeMutex().lock();
  if (!lock) co_return platform::fail(lock.error());
  Event e;
  e.Type = "init";
  e.Requests.reserve(store.size());
  for (const auto& r : store) e.Requests.push_back(*r);
  // Subscribing under the same lock as the copying means no capture can fall between the "init"
  // list and the first "update", or appear in both.
  co_await Broadcaster.Subscribe(std::move(sink), json::encode(e));
  co_return platform::ok();
}

// Hands out the shared capture itself, unlike the copies of GetRequests; null when no ID matches,
// which Replay reports as an error.
std::shared_ptr<HttpRequest> GetRequestForID(const UID& id) {
  for (const auto& r : store) {
    if (r->ID == id) return r;
  }
  return nullptr;
}

namespace {

class StreamSink final : public EventSink {
 public:
  explicit StreamSink(platform::StreamPtr conn) : conn_(std::move(conn)) {}
  Task<Status> send(std::string_view text) override { co_return co_await conn_->write(text); }

 private:
  platform::StreamPtr conn_;
};

}  // namespace

// Shared by the subscriber list and its deliver task. pendingBytes covers the queued texts only,
// not the one being written.
struct eventBroadcaster::Subscriber {
  EventSinkPtr sink;
  std::deque<std::shared_ptr<const std::string>> pending;
  std::size_t pendingBytes = 0;
  platform::Signal wake;
  bool gone = false;
};

Task<void> eventBroadcaster::Send(const Event& e) {
  auto text = std::make_shared<const std::string>(json::encode(e));
  // A copy: dropping one changes the list.
  for (auto s : std::vector(subscribers_)) {
    // A subscriber that falls too far behind is dropped whole; skipping single events would leave
    // unnoticed gaps in its feed.
    if (s->pending.size() >= kSubscriberBacklog || s->pendingBytes + text->size() > kSubscriberBacklogBytes) {
      drop(s);
      continue;
    }
    s->pendingBytes += text->size();
    s->pending.push_back(text);
    s->wake.notify();
  }
  co_return;
}

Task<void> eventBroadcaster::Subscribe(EventSinkPtr sink, std::string first) {
  if (!sink) co_return;
  auto s = std::make_shared<Subscriber>();
  s->sink = std::move(sink);
  if (!first.empty()) {
    s->pendingBytes = first.size();
    // Queued before the subscriber joins the list, so it goes out ahead of any event from Send.
    s->pending.push_back(std::make_shared<const std::string>(std::move(first)));
  }
  subscribers_.push_back(s);
  auto ex = co_await boost::asio::this_coro::executor;
  platform::spawn(ex, deliver(std::move(s)), "inspector feed subscriber");
}

Task<void> eventBroadcaster::Subscribe(platform::StreamPtr conn) {
  if (!conn) co_return;
  co_await Subscribe(std::make_shared<StreamSink>(std::move(conn)));
}

Task<void> eventBroadcaster::deliver(std::shared_ptr<Subscriber> s) {
  while (!s->gone) {
    if (s->pending.empty()) {
      (void)co_await s->wake.wait();
      continue;
    }
    // Taken out of the queue before the write suspends, since drop may clear the queue meanwhile.
    auto text = std::move(s->pending.front());
    s->pending.pop_front();
    s->pendingBytes -= text->size();
    auto sent = co_await platform::withTimeout(s->sink->send(*text), writeLimit);
    if (!sent) drop(s);
  }
}

// Both Send and deliver may drop the same subscriber; the flag lets only the first call act.
void eventBroadcaster::drop(const std::shared_ptr<Subscriber>& s) {
  if (s->gone) return;
  s->gone = true;
  s->pending.clear();
  s->pendingBytes = 0;
  // `s` must not refer to an element of this list, as erasing would change it before the lines
  // below use it. Both callers pass a pointer of their own.
  std::erase(subscribers_, s);
  // Wakes a deliver task waiting on an empty queue, so it sees `gone` and ends.
  s->wake.notify();
  s->sink->dropped();
}

}  // namespace qrytide::inspector
