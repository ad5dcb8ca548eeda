/*
 * Checks a release record and the file downloaded for it. The record check and the architecture
 * lookup read the same table, so an entry added there is accepted and translated together. The
 * download check compares the size first, then hashes the whole buffer and compares the result
 * with the recorded digest.
 */
#include "quarrytide/software.h"
#include "platform/hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace qrytide::quarrytide {

namespace {

using platform::fail;

constexpr std::array<std::string_view, 5> kOSNames = {"linux", "macos", "freebsd", "openbsd", "windows"};
constexpr std::array<std::string_view, 5> kKinds = {"RPM", "Debian", "Source", "Archive", "Installer"};

struct ArchName {
  std::string_view release;
  std::string_view platform;
};
// Both little-endian MIPS release names map to "mips64le".
constexpr std::array<ArchName, 9> kArchs = {{
    {"arm32", "arm"},
    {"arm64", "arm64"},
    {"x86-32", "386"},
    {"x86-64", "amd64"},
    {"mips32", "mips"},
    {"mips64", "mips64"},
    {"mips32-le", "mips64le"},
    {"mips64-le", "mips64le"},
    {"unified", "unified"},
}};

template <class List>
bool contains(const List& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}


// Folds ASCII letters only, so the locale has no influence. The size test must come first:
// std::equal reads as many characters from b as a has.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  // For SHA-256 len is 32, less than the buffer's room for the largest digest, so only those bytes
  // are encoded, as 64 digits.
  return platform::hexEncode(std::span(md.data(), len));
}

// The match is exact, letter case included: "X86-64" gives "unknown".
std::string Software::GOARCH() const {
  for (const auto& a : kArchs) {
    if (a.release == Arch) return std::string(a.platform);
  }
  return "unknown";
}

// Filename, Version and URL only have to be non-empty. FileSize and Hash are not looked at here;
// verifyDownload compares them with the data.
std::pair<bool, std::string> Software::Validate() const {
  if (!contains(kOSNames, OS)) return {false, "invalid OS"};
  if (std::none_of(kArchs.begin(), kArchs.end(), [&](const ArchName& a) { return a.release == Arch; })) {
    return {false, "invalid architecture"};
  }
  if (!contains(kKinds, Kind)) return {false, "invalid package kind"};
  if (Filename.empty()) return {false, "invalid filename"};
  if (Version.empty()) return {false, "invalid version"};
  if (URL.empty()) return {false, "invalid URL"};
  return {true, ""};
}

platform::Status verifyDownload(const Software& release, std::string_view data) {
  // The sign is tested before the cast, since -1 as std::size_t would become a huge length.
  if (release.FileSize < 0 || data.size() != static_cast<std::size_t>(release.FileSize)) {
    return fail("downloaded release is " + std::to_string(data.size()) + " bytes, expected " +
                std::to_string(release.FileSize));
  }
  // An empty or malformed digest never matches: an unchecked download is not run.
  if (!equalsIgnoringCase(sha256Hex(data), release.Hash)) {
    return fail("downloaded release does not match its SHA-256 digest");
  }
  return platform::ok();
}

}  // namespace qrytide::quarrytide
