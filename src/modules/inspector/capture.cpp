// Capturing one request: the request file and its read-back copy, and the
// writer that keeps the answer's body and writes the response file on Close.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "modules/inspector/capture_file.h"
#include "modules/inspector/inspector.h"
#include "platform/http/reply.h"
#include "platform/http/wire.h"
#include "platform/output.h"
#include "platform/syserror.h"

namespace qrytide::inspector {

namespace {

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One read of the file on a worker, into a buffer of the worker's own (the
// awaiting task may be gone when it ends).
Task<Result<std::size_t>> readFrom(std::shared_ptr<CaptureFile> file, std::span<std::byte> buf) {
  const std::size_t want = buf.size();
  auto readChunk = [file, want]() -> Result<std::string> {
    std::string chunk(want, '\0');
    QRY_TRY(auto n, file->read(chunk));
    chunk.resize(n);
    return chunk;
  };
  auto got = co_await platform::offload(std::move(readChunk));
  if (!got) co_return platform::fail(got.error());
  std::memcpy(buf.data(), got->data(), got->size());
  co_return got->size();
}

// What the response file is made of, taken on the loop for the worker.
struct ResponseJob {
  std::string path;  // the name chosen when the writer was made
  std::string folder;
  std::string prefix;
  std::string head;
  int status = 0;
  std::string contentType;
  std::int64_t declaredLength = 0;  // the handler's Content-Length, 0 when none
  std::string requestPath;
  std::string assets;
};

bool isText(std::string_view contentType) {
  auto type = asciiLower(contentType);
  return type.find("text/") != std::string::npos || type.find("application/json") != std::string::npos ||
         type.find("application/javascript") != std::string::npos;
}

// The last element of the path (trailing slashes ignored) and its
// extension; ".bin" for both when it has no dot.
std::pair<std::string, std::string> assetNames(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string display(slash == std::string_view::npos ? path : path.substr(slash + 1));
  auto dot = display.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : display.substr(dot);
  if (ext.empty()) {
    ext = ".bin";
    display += ".bin";
  }
  return {display, ext};
}

// What writing the response file made.
struct Written {
  std::string path;
  std::string asset;
  std::uint64_t bytes = 0;  // of both files
};

Status writeBodyPart(CaptureFile& body, CaptureFile& out, const ResponseJob& job, Written& made) {
  if (isText(job.contentType)) return body.copyTo(out, true);
  if (job.declaredLength <= 0) return platform::ok();
  auto [display, ext] = assetNames(job.requestPath);
  const std::string name = fmt::format("{}{}", NewUID().String(), ext);
  QRY_TRY(auto asset, CaptureFile::create(fmt::format("{}/{}", job.assets, name)));
  made.asset = asset.path();
  auto copied = body.copyTo(asset);
  made.bytes += asset.written();
  QRY_CHECK(copied);
  QRY_CHECK(asset.close());
  return out.write(fmt::format("\n<a target='_blank' href='/assets/{}'>{}</a>\n", escapeHtml(name), escapeHtml(display)));
}

// Blocking: the response file from the temporary body file, under the name
// chosen when the writer was made (or a new one when that was taken
// meanwhile). What was made is reported on failure too, so that its files
// are counted and removed with the capture.
Status writeResponseFile(CaptureFile& body, const ResponseJob& job, Written& made) {
  QRY_CHECK(body.sync());
  QRY_CHECK(body.rewind());
  QRY_TRY(auto out, CaptureFile::createStamped(job.folder, job.prefix, ".response", job.path));
  made.path = out.path();
  auto st = out.write(job.head);
  if (st && (job.status < 300 || job.status > 399)) st = writeBodyPart(body, out, job, made);
  made.bytes += out.written();
  QRY_CHECK(st);
  return out.close();
}

std::int64_t decimal(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

}  // namespace

Task<Status> HttpRequest::Init(std::shared_ptr<http::Request> r) {
  Method = asciiUpper(r->method);
  Path = r->url.path;
  Host = r->host;
  Created = platform::Time::now();
  remoteAddr = r->remoteAddr;
  tls = r->tls;
  protoMajor = r->protoMajor;
  protoMinor = r->protoMinor;
  QRY_CO_TRY(auto file, co_await createOnWorker(folders().requests, flatTuple(Tuple), ".request"));
  RequestFilename = file->path();
  const http::WireSink sink = [file](std::string_view b) { return writeOnWorker(file, std::string(b)); };
  auto wrote = co_await http::writeRequest(*r, sink);
  requestBytes = file->written();
  QRY_CO_CHECK(wrote);
  auto flush = [file]() -> Status {
    QRY_CHECK(file->sync());
    return file->close();
  };
  auto st = co_await platform::offload(std::move(flush));
  co_return st;
}

Task<Result<std::shared_ptr<http::Request>>> HttpRequest::Clone() const {
  std::string path = RequestFilename;
  auto open = [path] { return CaptureFile::openRead(path); };
  QRY_CO_TRY(auto opened, co_await platform::offload(std::move(open)));
  auto file = std::make_shared<CaptureFile>(std::move(opened));
  http::WireSource source = [file](std::span<std::byte> b) { return readFrom(file, b); };
  QRY_CO_TRY(auto clone, co_await http::readRequest(std::move(source), http::kWireReadBuffer));
  // The file does not hold these, and the rest of the chain needs them (the
  // forwarding headers, log lines).
  clone->remoteAddr = remoteAddr;
  clone->tls = tls;
  co_return clone;
}

Task<relay::Served> Relay::Serve(relay::SessionPtr session, relay::WriterPtr w, relay::RequestPtr r) {
  relay::requireWriterAndRequest(Name(), w, r);
  auto record = std::make_shared<HttpRequest>();
  record->ID = NewUID();
  record->Tuple = session ? session->Tuple : std::string();
  record->listener = listener_;
  if (!co_await record->Init(r)) co_return relay::Served{relay::ResponseError, w, r};
  auto clone = co_await record->Clone();
  if (!clone) co_return relay::Served{relay::ResponseError, w, r};
  auto writer = co_await NewResponseWriter(w, record);
  if (!writer) co_return relay::Served{relay::ResponseError, w, *clone};
  co_return relay::Served{relay::ResponseContinue, *writer, *clone};
}

ResponseWriter::ResponseWriter(relay::WriterPtr writer, std::shared_ptr<HttpRequest> request)
    : writer_(std::move(writer)), request_(std::move(request)) {}

ResponseWriter::~ResponseWriter() = default;

Task<Result<std::shared_ptr<ResponseWriter>>> NewResponseWriter(relay::WriterPtr writer,
                                                                std::shared_ptr<HttpRequest> record) {
  auto w = std::make_shared<ResponseWriter>(std::move(writer), std::move(record));
  const auto dirs = folders();
  const auto prefix = flatTuple(w->request_->Tuple);
  w->responseFilename_ = stampedName(dirs.response, prefix, ".response", platform::Time::now());
  w->responseBodyFilename_ = stampedName(dirs.response, prefix, ".intermediate", platform::Time::now());
  auto body = co_await createOnWorker(dirs.response, prefix, ".intermediate", w->responseBodyFilename_);
  if (!body) {
    platform::print("[inspector] initializing writer {}\n", body.error().message());
    co_return platform::fail(body.error());
  }
  w->responseBodyFilename_ = (*body)->path();
  w->responseBody_ = std::move(*body);
  co_return w;
}

void ResponseWriter::writeHeader(int status) {
  if (statusCode_ == 0) statusCode_ = status;
  writer_->writeHeader(status);
}

Task<Status> ResponseWriter::write(std::span<const std::byte> data) {
  if (statusCode_ == 0) statusCode_ = 200;
  // Only the first bytes of a large body are stored; all reach the visitor.
  const auto room = settings().maxStoredBody - std::min(storedBody_, settings().maxStoredBody);
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, data.size()));
  if (keep > 0) {
    storedBody_ += keep;
    std::string bytes(reinterpret_cast<const char*>(data.data()), keep);
    auto st = co_await writeOnWorker(responseBody_, std::move(bytes));
    if (!st) platform::print("[inspector]: error {}\n", st.error().message());
  }
  contentLength_ += static_cast<std::int64_t>(data.size());
  co_return co_await writer_->write(data);
}

Task<Status> ResponseWriter::Close() {
  if (closed_) co_return platform::ok();
  closed_ = true;
  const int status = statusCode_ != 0 ? statusCode_ : 200;
  auto& header = writer_->header();

  ResponseJob job;
  job.path = responseFilename_;
  job.folder = folders().response;
  job.assets = folders().assets;
  job.prefix = flatTuple(request_->Tuple);
  auto reason = http::statusText(status);
  job.head = fmt::format("HTTP/{}.{} {:03} {}\r\n", request_->protoMajor, request_->protoMinor, status,
                         reason.empty() ? fmt::format("status code {}", status) : std::string(reason));
  job.head += fmt::format("Content-Length: {}\r\n", contentLength_);
  header.write(job.head, {"Content-Length", "Transfer-Encoding", "Trailer"});
  job.head += "\r\n";
  job.status = status;
  job.contentType = std::string(header.get("Content-Type"));
  job.declaredLength = decimal(header.get("Content-Length"));
  job.requestPath = request_->Path;

  // The worker gets the body file and copies of what it needs; it touches
  // nothing of the capture.
  struct Outcome {
    Written made;
    Status written;
    Status removed;
  };
  auto complete = [body = responseBody_, job = std::move(job)]() -> Outcome {
    Outcome o;
    o.written = writeResponseFile(*body, job, o.made);
    (void)body->close();
    if (::unlink(body->path().c_str()) != 0) o.removed = platform::fail(platform::pathError("remove", body->path(), errno));
    return o;
  };
  auto outcome = co_await platform::offload(std::move(complete));
  Status result = platform::ok();
  HttpResponse response;
  if (!outcome) {
    result = platform::fail(outcome.error());
  } else {
    if (!outcome->made.path.empty()) responseFilename_ = outcome->made.path;
    response.assetFilename = outcome->made.asset;
    response.diskBytes = outcome->made.bytes;
    if (!outcome->written) result = platform::fail(outcome->written.error());
    if (!outcome->removed) {
      platform::print("[inspector]: error removing temporary response body file - {}\n",
                      outcome->removed.error().message());
    }
  }

  response.ID = NewUID();
  response.Tuple = request_->Tuple;
  response.ResponseFilename = responseFilename_;
  response.Created = platform::Time::now();
  response.ContentType = std::string(header.get("Content-Type"));
  response.StatusCode = status;
  request_->StatusCode = status;
  request_->Responses.push_back(responseFilename_);
  request_->responses.push_back(std::move(response));
  co_await SaveRequest(request_);
  co_return result;
}

}  // namespace qrytide::inspector
