/*
 * Runs the whole path of a release download: UnpackBinary checks the record, fetches its URL from
 * a fake service, verifies size and digest, and takes the executable out of the archive. A helper
 * builds records that match the served bytes, and the failure tests then spoil one property at a
 * time. Scripted paths must agree with the file name given to the helper, since the URL is made
 * from it.
 */
#include <gtest/gtest.h>

#include "fakes/service/fake_service.h"
#include "quarrytide/software.h"
#include "support/archives.h"

namespace qrytide::quarrytide {
namespace {

using fakes::FakeService;
using qrytide::testing::ArchiveEntry;
using qrytide::testing::makeTarGz;
using qrytide::testing::makeZip;

// A release record for a file the fake serves at /files/<name>.
Software release(const FakeService& svc, const std::string& name, const std::string& data,
                 const std::string& os = "linux") {
  Software s;
  s.OS = os;
  s.Arch = "x86-64";
  s.Kind = "Archive";
  s.Filename = name;
  s.Version = "v1.2.3";
  s.URL = svc.baseURL() + "/files/" + name;
  // Size and digest come from the given bytes, so an unaltered record passes verification if the
  // fake serves those same bytes.
  s.FileSize = static_cast<std::int32_t>(data.size());
  s.Hash = sha256Hex(data);
  return s;
}

TEST(UnpackBinary, TakesTheExecutableOutOfADownloadedArchive) {
  FakeService svc;
  // The executable sits below a directory entry, yet the result's name has no path.
  std::string tgz = makeTarGz({{.path = "qrytide-1.2.3/bin", .type = ArchiveEntry::Type::directory},
                               {.path = "qrytide-1.2.3/bin/qrytide", .contents = "#!/bin/sh\n"}});
  std::string zip = makeZip({{.path = "dist/qrytide.exe", .contents = "MZ..."}});
  svc.script("/files/q.tar.gz", 200, tgz);
  svc.script("/files/q.zip", 200, zip);

  auto exe = release(svc, "q.tar.gz", tgz).UnpackBinary();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(exe->name, "qrytide");
  EXPECT_EQ(exe->contents, "#!/bin/sh\n");

  // Windows releases are zip archives.
  exe = release(svc, "q.zip", zip, "windows").UnpackBinary();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(exe->name, "qrytide.exe");
  EXPECT_EQ(exe->contents, "MZ...");
}

TEST(UnpackBinary, RefusesWhatDoesNotMatchTheRecord) {
  FakeService svc;
  std::string tgz = makeTarGz({{.path = "bin/qrytide", .contents = "#!/bin/sh\n"}});
  std::string noExe = makeTarGz({{.path = "bin/qrytide-helper", .contents = "x"}});
  svc.script("/files/q.tar.gz", 200, tgz);
  svc.script("/files/none.tar.gz", 200, noExe);
  // This body is 22 bytes long. The record made for it below still describes the real archive, so
  // the size check is what reports the error page.
  svc.script("/files/missing.tar.gz", 404, "<html>not found</html>");

  struct Case {
    const char* name;
    Software record;
    std::string error;
  };
  Software shortOne = release(svc, "q.tar.gz", tgz);
  shortOne.FileSize += 1;  // the download comes one byte short
  Software longOne = release(svc, "q.tar.gz", tgz);
  // The download may run one byte past the announced size. One byte too many is therefore read in
  // full and reported as a length mismatch, whereas an excess of ten hits the limit: for n bytes
  // served, n - 10 are announced and reading stops at n - 9.
  longOne.FileSize -= 1;
  Software muchLonger = release(svc, "q.tar.gz", tgz);
  muchLonger.FileSize -= 10;  // the download stops one byte past the announced size
  Software tampered = release(svc, "q.tar.gz", tgz);
  tampered.Hash = sha256Hex("something else");
  Software errorPage = release(svc, "missing.tar.gz", tgz);
  // The size and digest are right, but the OS selects the zip reader, so the failure comes from
  // unpacking a tarball as a zip.
  Software zipAsTar = release(svc, "q.tar.gz", tgz, "windows");
  Software invalid = release(svc, "q.tar.gz", tgz);
  invalid.URL.clear();
  Software localFile = release(svc, "q.tar.gz", tgz);
  localFile.URL = "file:///etc/hostname";
  // An empty error text means that the call must fail but its wording is not checked.
  const Case cases[] = {
      {"short", shortOne,
       "downloaded release is " + std::to_string(tgz.size()) + " bytes, expected " + std::to_string(tgz.size() + 1)},
      {"long", longOne,
       "downloaded release is " + std::to_string(tgz.size()) + " bytes, expected " + std::to_string(tgz.size() - 1)},
      {"much longer", muchLonger, "response body larger than " + std::to_string(tgz.size() - 9) + " bytes"},
      {"digest", tampered, "downloaded release does not match its SHA-256 digest"},
      {"error page", errorPage, "downloaded release is 22 bytes, expected " + std::to_string(tgz.size())},
      {"no executable", release(svc, "none.tar.gz", noExe), "could not executable in tarball"},
      {"wrong kind of archive", zipAsTar, ""},
      {"invalid record", invalid, "invalid URL"},
      {"local file", localFile, "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    auto exe = c.record.UnpackBinary();
    ASSERT_FALSE(exe) << c.name;
    if (!c.error.empty()) {
      // A substring match leaves room for context put around the reason.
      EXPECT_NE(exe.error().message().find(c.error), std::string::npos) << c.name << ": " << exe.error().message();
    }
  }
}

TEST(UnpackBinary, OtherKindsFailBeforeAnyDownload) {
  FakeService svc;
  std::string tgz = makeTarGz({{.path = "qrytide", .contents = "x"}});
  svc.script("/files/q.tar.gz", 200, tgz);
  // The kind is compared exactly, so lower-case "archive" is refused like the other kinds.
  for (const char* kind : {"Installer", "Debian", "archive"}) {
    Software s = release(svc, "q.tar.gz", tgz);
    s.Kind = kind;
    auto exe = s.UnpackBinary();
    ASSERT_FALSE(exe);
    EXPECT_EQ(exe.error().message(), "invalid release format, kind must be 'Archive'");
  }
  // The file is being served, so an empty request list shows that the kind was checked before any
  // fetch.
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace qrytide::quarrytide
