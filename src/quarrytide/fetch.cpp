/*
 * Downloads a release file into memory, verifies it and, for an archive, takes the executable out.
 * UnpackBinary goes through Fetch, so the unpackers see only bytes that passed verifyDownload.
 */
#include <fmt/format.h>

#include "platform/http/client.h"
#include "quarrytide/software.h"

namespace qrytide::quarrytide {

namespace http = platform::http;
using platform::fail;

platform::Result<std::string> Software::Fetch(const DownloadProgress& progress) const {
  if (auto [valid, reason] = Validate(); !valid) return fail(reason);
  // Must precede the size limit below: a FileSize of -1 cast to size_t and raised by 1 would wrap
  // to 0.
  if (FileSize < 0 || FileSize > kMaxReleaseFileSize) {
    return fail(fmt::format("release file of {} bytes exceeds the {} bytes allowed", FileSize, kMaxReleaseFileSize));
  }
  // One byte beyond the announced size is enough to know the download is wrong.
  http::Client client({.connectTimeout = kFetchConnectTimeout,
                       .stallTimeout = kFetchStallTimeout,
                       .maxBodyBytes = static_cast<std::size_t>(FileSize) + 1});
  http::ClientRequest request{.method = "GET", .url = URL};
  if (progress) {
    request.onBody = [&](std::size_t received) { progress(static_cast<std::int64_t>(received), FileSize); };
  }
  QRY_TRY(auto reply, client.send(request));
  QRY_CHECK(verifyDownload(*this, reply.body));
  return std::move(reply.body);
}

platform::Result<Executable> Software::UnpackBinary(const DownloadProgress& progress) const {
  // Checked first, so a wrong kind costs no download.
  if (Kind != "Archive") return fail(fmt::format("invalid release format, kind must be '{}'", "Archive"));
  QRY_TRY(auto data, Fetch(progress));
  // Only the exact text "windows" selects zip; other values are read as a gzip-compressed tar.
  if (OS == "windows") return unpackZip(data);
  return unpackTarGz(data);
}

}  // namespace qrytide::quarrytide
