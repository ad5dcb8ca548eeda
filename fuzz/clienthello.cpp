// The first bytes of a TLS connection as the local gateway reads them to
// learn the server name: one record read into the gateway's buffer through
// an in-memory pipe, in pieces of the chosen size, and its ClientHello
// parsed. A hello that parses must be described by views into that buffer,
// and the reader must leave every byte behind the record on the connection.
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "modules/resolver/clienthello.h"
#include "platform/pipe.h"

namespace qrytide::fuzz {
namespace {

using platform::StreamPtr;
using platform::Task;

bool within(std::span<const std::byte> view, const std::vector<std::byte>& buffer, std::size_t used) {
  return view.empty() || (view.data() >= buffer.data() && view.data() + view.size() <= buffer.data() + used);
}

Task<void> feed(StreamPtr w, std::string data, std::size_t piece) {
  // Awaited into a local: g++ 12 miscompiles a co_await inside the condition.
  const bool sent = co_await sendInPieces(w, std::move(data), piece);
  if (sent) (void)w->close();
}

Task<void> readHello(StreamPtr r, std::string data) {
  std::vector<std::byte> buffer(resolver::kHelloBufferSize);
  auto got = co_await resolver::getHelloMsg(*r, buffer);
  if (got) {
    const auto& [read, msg] = *got;
    check(read >= resolver::kRecordHeaderSize && read <= data.size() && read <= buffer.size(),
          "the reader reports more bytes than it was given");
    check(msg.raw.data() == buffer.data() + resolver::kRecordHeaderSize &&
              msg.raw.size() == read - resolver::kRecordHeaderSize,
          "the message is not the record's body");
    for (auto view : {msg.random, msg.sessionId, msg.compressionMethods, msg.sessionTicket, msg.secureRenegotiation})
      check(within(view, buffer, read), "a view of the hello lies outside the record");
    check(msg.random.size() == 32 && msg.sessionId.size() <= 32, "random or session id of the wrong size");
    check(!msg.serverName.ends_with('.'), "a server name with a trailing dot was taken");
    // Everything behind the record is still on the connection, in order.
    const std::string left = co_await readRest(*r);
    check(left == std::string_view(data).substr(read), "the reader took bytes past the record");
  }
  (void)r->close();
}

}  // namespace

void clientHello(Input in) {
  const std::size_t piece = std::max<std::size_t>(1, takeByte(in));
  boost::asio::io_context ctx;
  auto [reader, writer] = platform::makePipe(ctx.get_executor());
  start(ctx, feed(writer, std::string(text(in)), piece));
  start(ctx, readHello(reader, std::string(text(in))));
  settle(ctx);
  (void)writer->close();
  (void)reader->close();
  settle(ctx);
}

}  // namespace qrytide::fuzz
