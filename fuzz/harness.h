// The parsers' fuzz targets: each is a plain function over one input that
// hands the bytes to the program's own entry point, the way the program gets
// them from the network or a file. A target returns normally for any input;
// a crash, a sanitizer report, a broken invariant (check) or an input that
// outgrows the memory bound (driver.cpp) is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::fuzz {

using Input = std::span<const std::uint8_t>;

inline std::string_view text(Input in) { return {reinterpret_cast<const char*>(in.data()), in.size()}; }
inline std::span<const std::byte> bytes(Input in) { return std::as_bytes(in); }

// Stops the run with the reason when an invariant of the parsed value fails.
void check(bool ok, std::string_view what);

// Runs every handler that is ready, until none is: every task on the context
// then waits for something the target has not done yet (more bytes, a close).
void settle(boost::asio::io_context& ctx);

// Starts a task on the context; an exception escaping it (a programming
// fault, never an answer to input) ends the run.
void start(boost::asio::io_context& ctx, platform::Task<void> task);

// Writes data in pieces of `piece` bytes, each one read of a pipe's far end;
// false at the first failed write.
platform::Task<bool> sendInPieces(platform::StreamPtr to, std::string data, std::size_t piece);

// Reads the stream until it ends (closed by its far end, or failed).
platform::Task<void> drain(platform::StreamPtr from);

// Everything the stream still carries, read until it ends.
platform::Task<std::string> readRest(platform::Stream& from);

// Takes the first byte as a selector of the target's mode (0 when empty).
std::uint8_t takeByte(Input& in);

void tunnelFrames(Input in);
void httpServer(Input in);
void httpReply(Input in);
void httpWire(Input in);
void configuration(Input in);
void sessionRecords(Input in);
void serviceRecords(Input in);
void policyFile(Input in);
void forms(Input in);
void cookies(Input in);
void urls(Input in);
void dohAnswers(Input in);
void dnsMessages(Input in);
void clientHello(Input in);
void socksReplies(Input in);
void jose(Input in);
void acmeDocuments(Input in);
void pem(Input in);

}  // namespace qrytide::fuzz
