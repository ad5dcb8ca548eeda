// The traffic inspector: the relay handler that captures each request of an
// inspected rule with its answer into files under the configuration folder,
// the in-memory list of captures, the live feed of new captures to
// subscribers, and the replay of a captured request into its rule's server.
//
//   inspector::Init();                                   // folders, at start
//   chain.Add(std::make_shared<inspector::Relay>(ruleListener));
//   co_await inspector::Follow(sink);                    // live view
//   auto all = co_await inspector::GetRequests();
//   auto answer = co_await inspector::Replay(inspector::GetRequestForID(id));
//
// Captures hold visitors' cookies, credentials and bodies: files are made
// 0600 and folders 0700. Everything here runs on the loop except Init and
// Close, which block (the runners call them before and after the loop); file
// work goes to the worker pool, which touches only the files it is given.
// The store keeps the newest captures within a count and a disk budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "modules/relay/relay.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/listener.h"
#include "platform/sync.h"
#include "platform/timefmt.h"
#include "qrytide/endpoint.h"

namespace qrytide::inspector {

namespace http = platform::http;
namespace json = platform::json;
using platform::Result;
using platform::Status;
using platform::Task;

// What the inspector keeps, and how long a replay waits. The defaults suit a
// router's memory and flash.
inline constexpr std::size_t kMaxCaptures = 500;
inline constexpr std::uint64_t kMaxCaptureDisk = 32 << 20;
inline constexpr std::uint64_t kMaxStoredBody = 4 << 20;
inline constexpr std::chrono::seconds kReplayHandshakeLimit{10};
inline constexpr std::chrono::seconds kReplayAnswerLimit{60};

struct Settings {
  // The newest captures are kept while there are at most maxCaptures and
  // their files take at most maxDiskBytes; older ones go with their files
  // (the newest stays even when it alone is larger).
  std::size_t maxCaptures = kMaxCaptures;
  std::uint64_t maxDiskBytes = kMaxCaptureDisk;
  // The body bytes one answer (live or replayed) stores; the rest still
  // reaches the visitor, and the stored body is then short. An escaped text
  // body takes up to five times this.
  std::uint64_t maxStoredBody = kMaxStoredBody;
  // A replay's hand-over to the rule's server with its TLS handshake, and
  // then the whole answer, head and body.
  platform::Clock::duration replayHandshake = kReplayHandshakeLimit;
  platform::Clock::duration replayAnswer = kReplayAnswerLimit;
  platform::Clock* clock = &platform::steadyClock();
};
// Read on the loop; set before captures start (tests change it).
Settings& settings();

// One recorded answer: the live one of a capture or one of its replays.
struct HttpResponse {
  UID ID;
  UID RequestID;  // never filled: the capture whose list holds it owns it
  std::string Tuple;
  std::string ResponseFilename;
  platform::Time Created;
  std::string ContentType;
  int StatusCode = 0;
  // Not sent: the asset file that holds the body, if any, and the bytes this
  // answer's files take.
  std::string assetFilename;
  std::uint64_t diskBytes = 0;

  // Copies the whole response file to the writer.
  Task<Status> Copy(http::ResponseWriter& w) const;

  friend constexpr auto jsonFields(json::Tag<HttpResponse>) {
    using R = HttpResponse;
    return json::fields(json::field("id", &R::ID), json::field("requestId", &R::RequestID),
                        json::field("tuple", &R::Tuple), json::field("responseFilename", &R::ResponseFilename),
                        json::field("created", &R::Created), json::field("contentType", &R::ContentType),
                        json::field("statusCode", &R::StatusCode));
  }
};

// One captured request.
struct HttpRequest {
  UID ID;
  std::string Tuple;  // the rule's flow, "tcp:<domain>:80"
  std::string RequestFilename;
  std::string Method;
  std::string Host;
  std::string Path;  // decoded, without the query
  platform::Time Created;
  std::vector<std::string> Responses;  // response files, the live one first
  int StatusCode = 0;                  // of the answer recorded last

  // Not sent: what the rest of the capture needs of the request as the chain
  // got it (the request itself belongs to the server and ends with the
  // exchange), the answers in the order of Responses, and the rule's
  // hand-over point for replays (not kept alive by the capture: a rule that
  // is gone cannot be replayed into).
  std::string remoteAddr;
  bool tls = false;
  int protoMajor = 1;
  int protoMinor = 1;
  std::vector<HttpResponse> responses;
  std::weak_ptr<platform::HandoverListener> listener;
  std::uint64_t requestBytes = 0;  // of the request file
  bool dropped = false;            // left the store (trimmed or reset); its files are gone

  // The bytes of every file of the capture, and their paths.
  std::uint64_t diskBytes() const;
  std::vector<std::string> files() const;

  // Fills the record from the request and writes the request file, reading
  // the request's body to its end.
  Task<Status> Init(std::shared_ptr<http::Request> r);
  // The request read back from the request file; its body reads from the
  // file, which closes when the clone is dropped. It keeps the original's
  // remote address and TLS flag.
  Task<Result<std::shared_ptr<http::Request>>> Clone() const;
  // Copies the whole request file to the writer.
  Task<Status> Copy(http::ResponseWriter& w) const;

  friend constexpr auto jsonFields(json::Tag<HttpRequest>) {
    using R = HttpRequest;
    return json::fields(json::field("id", &R::ID), json::field("tuple", &R::Tuple),
                        json::field("requestFilename", &R::RequestFilename), json::field("method", &R::Method),
                        json::field("host", &R::Host), json::field("path", &R::Path),
                        json::field("created", &R::Created), json::field("responses", &R::Responses),
                        json::field("statusCode", &R::StatusCode));
  }
};

// One message of the live feed: "init" with every capture, or "update" with
// one new capture.
struct Event {
  std::string Type;
  std::vector<HttpRequest> Requests;
  std::vector<HttpResponse> Responses;  // never filled

  friend constexpr auto jsonFields(json::Tag<Event>) {
    return json::fields(json::field("type", &Event::Type), json::field("requests", &Event::Requests),
                        json::field("responses", &Event::Responses));
  }
};

// A subscriber that has not taken an event within this long is dropped, so
// that one stalled viewer cannot hold up every capture.
inline constexpr std::chrono::seconds kSubscriberWriteLimit{10};

// A subscriber that has this many events, or this many bytes of them,
// waiting is dropped: it takes them slower than captures are made and would
// only fall further behind.
inline constexpr std::size_t kSubscriberBacklog = 1024;
inline constexpr std::size_t kSubscriberBacklogBytes = 4 << 20;

// A subscriber of the live feed: takes each event as one text, its JSON and
// a newline (a connection writes it in one write, a WebSocket sends it as one
// message).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Task<Status> send(std::string_view text) = 0;
  // Called once, when the broadcaster drops the subscriber.
  virtual void dropped() {}
};
using EventSinkPtr = std::shared_ptr<EventSink>;

// The subscribers of the live feed. Each has its own queue of events and a
// task that sends them in order, one at a time, so that a slow subscriber
// holds up neither the captures nor the others. A subscriber whose send
// fails or passes the write limit, or whose backlog is full, is dropped (a
// connection is not closed).
class eventBroadcaster {
 public:
  // Queues the event for every subscriber; never waits.
  Task<void> Send(const Event& e);
  // Appends the subscriber, with `first` as the first text it gets when not
  // empty; null is ignored.
  Task<void> Subscribe(EventSinkPtr sink, std::string first = {});
  // A connection as a subscriber: each event is one write to it.
  Task<void> Subscribe(platform::StreamPtr conn);
  std::size_t Subscribers() const { return subscribers_.size(); }

  // The write limit per subscriber and event (tests shorten it).
  std::chrono::steady_clock::duration writeLimit = kSubscriberWriteLimit;

 private:
  struct Subscriber;
  Task<void> deliver(std::shared_ptr<Subscriber> s);
  void drop(const std::shared_ptr<Subscriber>& s);
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// The process's one live feed.
extern eventBroadcaster Broadcaster;

// Creates "<DirPath>/inspector" and its "requests", "response" and "assets"
// folders (with missing parents) and remembers the last three; the first
// failure is returned and the later folders are not made. Blocking.
Status Init();
// Removes the remembered folders with their contents, ignoring failures; the
// inspector folder stays. Blocking.
void Close();
// Empties the list and makes the folders afresh. The old folders are renamed
// aside under the folder lock and deleted afterwards on a worker, holding
// neither lock, so captures go on meanwhile.
Task<Status> Reset();

// Stores the capture and sends it to the subscribers as an "update" event
// while still holding the store (so events leave in capture order); the
// oldest captures beyond the settings' bounds leave the store and their
// files are removed.
Task<void> SaveRequest(std::shared_ptr<HttpRequest> r);
// Copies of the captures, in capture order.
Task<std::vector<HttpRequest>> GetRequests();
// Subscribes the sink to the live feed with an "init" event of every
// capture so far as its first event, both under the store's lock: each
// capture reaches the sink once, in the "init" or in an "update" after it.
// The "init" goes to this sink alone.
Task<Status> Follow(EventSinkPtr sink);
// The stored capture itself (replays change it), or null.
std::shared_ptr<HttpRequest> GetRequestForID(const UID& id);

// The relay step that captures: the request is written to its file, and the
// copy read back from there travels on with a capturing writer; the capture
// is stored when that writer closes.
class Relay final : public relay::Handler {
 public:
  explicit Relay(std::shared_ptr<platform::HandoverListener> listener) : listener_(std::move(listener)) {}
  std::string_view Name() const override { return "inspector"; }
  Task<relay::Served> Serve(relay::SessionPtr session, relay::WriterPtr w, relay::RequestPtr r) override;

 private:
  std::shared_ptr<platform::HandoverListener> listener_;
};

class CaptureFile;

// The capturing writer: passes everything to the writer it wraps and keeps
// the body in a temporary file; Close writes the response file (the head,
// then the text body escaped for HTML, or a link to the body stored as an
// asset) and stores the capture. It cannot hand over its connection and does
// not flush.
class ResponseWriter final : public relay::ResponseWriterCloser {
 public:
  ResponseWriter(relay::WriterPtr writer, std::shared_ptr<HttpRequest> request);
  ~ResponseWriter() override;

  http::Header& header() override { return writer_->header(); }
  // The first status is the one recorded (later ones are ignored by the wrapped writer too).
  void writeHeader(int status) override;
  Task<Status> write(std::span<const std::byte> data) override;
  using http::ResponseWriter::write;
  Task<Status> flush() override { co_return platform::ok(); }

  Task<Status> Close() override;
  std::int64_t NumWritten() const override { return contentLength_; }
  void Reset() override { contentLength_ = 0; }

  const std::string& responseFilename() const { return responseFilename_; }
  const std::string& responseBodyFilename() const { return responseBodyFilename_; }

 private:
  friend Task<Result<std::shared_ptr<ResponseWriter>>> NewResponseWriter(relay::WriterPtr,
                                                                         std::shared_ptr<HttpRequest>);

  relay::WriterPtr writer_;
  std::shared_ptr<HttpRequest> request_;
  int statusCode_ = 0;
  std::string responseFilename_;
  std::shared_ptr<CaptureFile> responseBody_;  // written on workers, one write at a time
  std::string responseBodyFilename_;
  std::int64_t contentLength_ = 0;
  std::uint64_t storedBody_ = 0;  // of the temporary body file
  bool closed_ = false;
};

// The capturing writer around `writer` for the record, with its temporary
// body file created (on a worker). A failure is also printed.
Task<Result<std::shared_ptr<ResponseWriter>>> NewResponseWriter(relay::WriterPtr writer,
                                                                std::shared_ptr<HttpRequest> record);

// Sends the captured request again into its rule's server (over TLS for a
// capture of the rule's port-443 flow) and records the answer, stored as it
// arrived (its body up to the settings' bound), as a further response of
// the capture. Fails at once when the rule's listener is closed, and with a
// timeout when the rule's server does not take the connection and finish the
// handshake, or does not send the whole answer, within the settings' limits.
Task<Result<HttpResponse>> Replay(std::shared_ptr<HttpRequest> r);

}  // namespace qrytide::inspector
