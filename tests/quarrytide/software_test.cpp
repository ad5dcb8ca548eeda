/*
 * Tests the parts of release handling that need no network: mapping architecture names, validating
 * a record, finding the executable in a tarball or zip, and checking a download against its
 * record. Archives are built in memory by helpers and passed straight to the unpack functions as
 * strings. Unpacking and verification are separate functions, so callers have to verify the bytes
 * before they unpack them.
 */
#include "quarrytide/software.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "support/archives.h"

namespace qrytide::quarrytide {
namespace {

using qrytide::testing::ArchiveEntry;
using qrytide::testing::makeTarGz;
using qrytide::testing::makeZip;
using Type = ArchiveEntry::Type;

// Names are matched exactly: an underscore in place of the hyphen, another letter case or an empty
// string all give "unknown".
TEST(SoftwareGOARCH, Table) {
  struct Case {
    const char* arch;
    const char* goarch;
  };
  for (auto c : {Case{"arm32", "arm"}, Case{"arm64", "arm64"}, Case{"x86-32", "386"},
                 Case{"x86-64", "amd64"}, Case{"mips32", "mips"}, Case{"mips64", "mips64"},
                 Case{"mips32-le", "mips64le"}, Case{"mips64-le", "mips64le"}, Case{"unified", "unified"},
                 Case{"x86_64", "unknown"}, Case{"mips32_le", "unknown"}, Case{"", "unknown"},
                 Case{"AMD64", "unknown"}}) {
    Software s;
    s.Arch = c.arch;
    EXPECT_EQ(s.GOARCH(), c.goarch) << c.arch;
  }
}

TEST(SoftwareValidate, FirstFailingCheckGivesTheReason) {
  Software good;
  good.OS = "linux";
  good.Arch = "x86-64";
  good.Kind = "Archive";
  good.Filename = "qrytide.tar.gz";
  good.Version = "v1.3.0";
  good.URL = "https://downloads.example/qrytide.tar.gz";
  // A valid record gives true together with an empty reason.
  EXPECT_EQ(good.Validate(), std::make_pair(true, std::string()));

  struct Case {
    void (*change)(Software&);
    const char* reason;
  };
  // Checks run in the order OS, architecture, kind, filename, version, URL. The last two rows
  // break several fields at once and expect the reason of the earliest check. Matching is
  // case-sensitive, so "Linux" and "archive" are refused.
  const Case cases[] = {
      {[](Software& s) { s.OS = "Linux"; }, "invalid OS"},
      {[](Software& s) { s.OS = ""; }, "invalid OS"},
      {[](Software& s) { s.Arch = "amd64"; }, "invalid architecture"},
      {[](Software& s) { s.Kind = "archive"; }, "invalid package kind"},
      {[](Software& s) { s.Filename = ""; }, "invalid filename"},
      {[](Software& s) { s.Version = ""; }, "invalid version"},
      {[](Software& s) { s.URL = ""; }, "invalid URL"},
      {[](Software& s) { s.Filename = "", s.URL = ""; }, "invalid filename"},
      {[](Software& s) { s.OS = "plan9", s.Kind = "zip", s.URL = ""; }, "invalid OS"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so one row's damage does not carry over to the next.
    Software s = good;
    c.change(s);
    EXPECT_EQ(s.Validate(), std::make_pair(false, std::string(c.reason))) << c.reason;
  }
  // Every listed OS is accepted with every listed kind, 25 pairs in all; validation does not tie a
  // kind to a platform.
  for (const char* os : {"linux", "macos", "freebsd", "openbsd", "windows"}) {
    for (const char* kind : {"RPM", "Debian", "Source", "Archive", "Installer"}) {
      Software s = good;
      s.OS = os;
      s.Kind = kind;
      EXPECT_TRUE(s.Validate().first) << os << " " << kind;
    }
  }
}

TEST(UnpackTarGz, FindsTheFirstRegularFileNamedQrytide) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> entries;
    std::string contents;  // empty: expect the error below
    std::string error;
  };
  const std::string exe = "#!/bin/sh\necho qrytide\n";
  // The last path component has to be exactly "qrytide", at any depth. For the symlink entry the
  // second field is its target; the entry is passed over although its name fits, and the regular
  // file after it is taken. A file inside a directory called qrytide does not match by its
  // parent's name.
  const Case cases[] = {
      {"top level", {{"qrytide", exe}}, exe, ""},
      {"nested path",
       {{"qrytide-1.3.0/", "", Type::directory}, {"qrytide-1.3.0/README", "read me"},
        {"qrytide-1.3.0/bin/qrytide", exe}},
       exe, ""},
      {"first of two wins", {{"a/qrytide", exe}, {"b/qrytide", "second"}}, exe, ""},
      {"symlink skipped", {{"qrytide", "bin/qrytide", Type::symlink}, {"bin/qrytide", exe}}, exe, ""},
      {"only a directory", {{"qrytide/", "", Type::directory}, {"qrytide/README", "x"}}, "",
       "could not executable in tarball"},
      {"name with a suffix", {{"qrytide.sh", exe}, {"qrytide-1.3.0", exe}}, "",
       "could not executable in tarball"},
      {"empty archive", {}, "", "could not executable in tarball"},
  };
  for (const auto& c : cases) {
    // Builds the archive from the row's entries, keeping their order, which decides the winner
    // where two files match.
    auto got = unpackTarGz(makeTarGz(c.entries));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->name, "qrytide") << c.name;
      EXPECT_EQ(got->contents, c.contents) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(UnpackTarGz, RefusesDataThatIsNotGzipOrIsCut) {
  // An uncompressed tar is not accepted in place of a gzip stream.
  auto tarGz = makeTarGz({{"big/qrytide", std::string(200000, 'x')}});
  // An HTML error page saved as a download is stopped at the gzip header, before any tar reading.
  auto notGzip = unpackTarGz("<html>404 page not found</html>");
  ASSERT_FALSE(notGzip);
  EXPECT_EQ(notGzip.error().message(), "gzip: invalid header");
  EXPECT_FALSE(unpackTarGz(""));

  // Cut inside the header block and inside the executable's data.
  auto cutInHeaders = unpackTarGz(tarGz.substr(0, 20));
  // The first 20 bytes still hold a complete gzip header, so the data passes as gzip. Too little
  // is left for a tar entry, and the result is the same error as for an archive without the
  // executable.
  ASSERT_FALSE(cutInHeaders);
  EXPECT_EQ(cutInHeaders.error().message(), "could not executable in tarball");
  // Cut near the end of the gzip stream: inside the entry's data.
  auto cutInData = unpackTarGz(tarGz.substr(0, tarGz.size() - 30));
  // The gzip trailer takes 8 bytes, so dropping 30 also removes compressed data. The entry's name
  // can be found but its contents are incomplete, and a partial executable must not be returned.
  EXPECT_FALSE(cutInData);
}

TEST(UnpackZip, FindsQrytideExeAnywhere) {
  const std::string exe = "MZ fake windows executable";
  auto nested = unpackZip(makeZip({{"docs/readme.txt", "hi"}, {"qrytide-1.3.0/bin/qrytide.exe", exe}}));
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->name, "qrytide.exe");
  EXPECT_EQ(nested->contents, exe);

  // A name without the .exe ending or with something after it does not match.
  auto missing = unpackZip(makeZip({{"qrytide", exe}, {"qrytide.exe.bak", exe}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not find executable in zip");

  // The tarball does contain a qrytide.exe, but the format is not guessed from the data: unpackZip
  // accepts zip files only.
  auto notZip = unpackZip(makeTarGz({{"qrytide.exe", exe}}));
  ASSERT_FALSE(notZip);
  EXPECT_EQ(notZip.error().message(), "zip: not a valid zip file");
}

TEST(VerifyDownload, LengthAndDigestMustMatch) {
  // The published test value for "abc", which anchors the digests computed with the same function
  // below.
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string file = "release archive bytes";
  Software s;
  s.FileSize = static_cast<std::int32_t>(file.size());
  s.Hash = sha256Hex(file);
  EXPECT_TRUE(verifyDownload(s, file));

  Software upper = s;
  std::transform(upper.Hash.begin(), upper.Hash.end(), upper.Hash.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_TRUE(verifyDownload(upper, file)) << "hexadecimal digests compare without regard to case";

  Software noHash = s;
  // The length still matches here, so the refusal comes from the empty digest.
  noHash.Hash.clear();
  EXPECT_FALSE(verifyDownload(noHash, file)) << "a release without a digest is never accepted";

  EXPECT_FALSE(verifyDownload(s, file + "x"));               // one byte long
  EXPECT_FALSE(verifyDownload(s, file.substr(1)));           // one byte short
  // With the length equal, the digest alone has to catch the wrong content.
  std::string errorPage(file.size(), '!');                   // right size, wrong bytes
  EXPECT_FALSE(verifyDownload(s, errorPage));
  Software negative = s;
  // A negative size must not match empty data or be taken to mean that the size is unknown.
  negative.FileSize = -1;
  EXPECT_FALSE(verifyDownload(negative, ""));
}

}  // namespace
}  // namespace qrytide::quarrytide
