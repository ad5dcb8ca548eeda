/*
 * Inflates a complete gzip stream into a string whose size is capped, and unpacks embedded files
 * with their recorded size as that cap.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <fmt/format.h>

#include "platform/embed.h"

namespace qrytide::platform {

Result<std::string> gunzip(std::string_view stream, std::size_t limit) {
  z_stream z{};
  // 16 + window bits: a gzip header and trailer, checked.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("gzip: out of memory");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // One byte beyond the limit is allowed, which tells data that just fits from data that is too
    // long.
    if (out.size() >= limit + 1) break;
    std::size_t had = out.size();
    // Doubles from 16 KiB up to the cap: with a limit of 40000 the buffer grows to 16384, 32768,
    // then 40001.
    std::size_t grow = std::min<std::size_t>(std::max<std::size_t>(had, 16 << 10), limit + 1 - had);
    out.resize(had + grow);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    z.avail_out = static_cast<uInt>(grow);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(had + grow - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // cut off
  }
  inflateEnd(&z);
  if (out.size() > limit) return fail(fmt::format("gzip: data over {} bytes", limit));
  // Bytes left after the trailer also make the stream invalid.
  if (rc != Z_STREAM_END || z.avail_in != 0) return fail("gzip: invalid data");
  return out;
}

Result<std::string> contents(const EmbeddedFile& file) {
  if (!file.gzip) return std::string(file.data);
  return gunzip(file.data, file.size);
}

}  // namespace qrytide::platform
