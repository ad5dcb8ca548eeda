/*
 * Runs client updates against a fake release service on loopback and a temporary directory, then
 * checks which release was chosen, what landed on disk and which error text came back. A test
 * makes release records with offer, publishes them with setReleases, calls update and reads the
 * executable back from updates/<version>/qrytide. Self-hosted tests set config.Unmanaged instead,
 * so the release list comes from a source installed through SetEdgeReleaseSource. That source is
 * not tied to the fixture, so a test that installs one has to clear it before it ends. The
 * remaining tests check how the running architecture is named and matched to an archive.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>

#include <bit>
#include <filesystem>
#include <map>

#include "fakes/edge.h"
#include "fakes/service/fake_service.h"
#include "modules/release/release.h"
#include "platform/json.h"
#include "quarrytide/client.h"
#include "wirlet/client/tunnel.h"
#include "support/archives.h"
#include "support/temp_dir.h"

namespace qrytide::release {
namespace {

namespace fs = std::filesystem;
using fakes::FakeService;
using quarrytide::Software;
using qrytide::testing::readFile;
using qrytide::testing::TempDir;

// Exits 0 when its first argument is "version" and 3 otherwise, so an install succeeds only if the
// test run passes that argument.
constexpr const char* kOk = "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 3\n";

class UpdateTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no update starts with a client
  // that was not pointed at the fake's port.
  void SetUp() override {
    ASSERT_TRUE(quarrytide::Init("http", "127.0.0.1", svc.port(), false));
    config.DirPath = dir.str();
  }

  // A Linux archive release whose executable is `script`, served by the fake.
  Software offer(const std::string& version, const std::string& script, const std::string& arch = "x86-64") {
    // This serves the archive but leaves the release list alone. Tests pass the returned record to
    // setReleases themselves, and can first change fields such as OS, Kind or Version.
    return svc.serveRelease(version, script, arch);
  }

  // The architecture is pinned to amd64 to match the x86-64 default of offer, so the choice of
  // release does not depend on the host. The scripts are plain shell and run on other machines
  // too.
  platform::Result<ClientUpdate> update(bool force, const std::string& current,
                                        UpdateSettings settings = {.arch = "amd64"}) {
    return Update(config, force, true, current, settings);
  }

  // Where an install of this version is expected. Refused updates return no path, so their tests
  // look here.
  std::string stored(const std::string& version) { return dir.file("updates/" + version + "/qrytide"); }

  // Built anew for each test, before SetUp runs, so no release or stored file carries over from
  // one test to the next.
  FakeService svc;
  TempDir dir;
  Configuration config;
};

TEST_F(UpdateTest, InstallsTheReleaseAndTestRunsIt) {
  svc.setReleases({offer("v1.4.0", kOk)});
  auto before = platform::Time::now();
  auto u = update(false, "v1.3.9");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_TRUE(u->Enable);
  EXPECT_EQ(u->Version, "v1.4.0");
  EXPECT_EQ(u->Path, fs::absolute(stored("v1.4.0")).string());
  EXPECT_GE(u->LastUpdate, before);
  EXPECT_EQ(readFile(u->Path), kOk);
  struct stat st{};
  ASSERT_EQ(::stat(u->Path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100755 becomes 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755);
  // Nothing but the executable is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(u->Path).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(UpdateTest, TheDownloadReportsItsProgressAgainstTheAnnouncedSize) {
  // An executable that compresses badly, so that the download arrives in
  // several pieces.
  std::string noise;
  // A fixed seed and unsigned wraparound give the same bytes on each run. The first step makes x
  // 1103527590; shifted right by 16 that is 16838, modulo 90 is 8, so the first character is ')'.
  // The range '!' to 'z' holds no newline, which keeps the noise on one line.
  std::uint32_t x = 1;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1103515245u + 12345u;
    noise.push_back(static_cast<char>('!' + (x >> 16) % 90));
  }
  // The noise is a shell comment placed after the exits of kOk, so the large script still behaves
  // like the small one.
  std::string big = std::string(kOk) + "# " + noise + "\n";
  auto offered = offer("v1.4.0", big);
  svc.setReleases({offered});
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  UpdateSettings settings{.arch = "amd64"};
  settings.progress = [&](std::int64_t received, std::int64_t total) { seen.emplace_back(received, total); };
  ASSERT_TRUE(update(false, "v1.3.9", settings));
  // With a single report the growth check below would compare nothing.
  ASSERT_GT(seen.size(), 1u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, offered.FileSize);
    if (i > 0) EXPECT_GT(seen[i].first, seen[i - 1].first);
  }
  EXPECT_EQ(seen.back().first, offered.FileSize);

  // Nothing is reported for a release that is refused before its download.
  seen.clear();
  // Without force, a release equal to the current version is refused as not newer.
  EXPECT_FALSE(update(false, "v1.4.0", settings));
  EXPECT_TRUE(seen.empty());
}

// Two separate rules are at work. The release must be newer than v0.11.0, and force does not lift
// that: v0.11.0 is refused both ways while v0.11.1 passes. It must also be newer than the current
// version, and force does lift that: v1.2.0 replaces v1.3.0 only when forced.
TEST_F(UpdateTest, VersionRules) {
  struct Case {
    const char* latest;
    bool force;
    const char* current;
    const char* error;  // nullptr: installed
  };
  const Case cases[] = {
      {"v0.11.0", false, "v0.10.0",
       "latest client release on server does not meet minimum version requirement; it must be newer than v0.11.0"},
      {"v0.11.0", true, "v0.10.0",
       "latest client release on server does not meet minimum version requirement; it must be newer than v0.11.0"},
      {"v0.11.1", false, "v0.11.0", nullptr},
      {"v1.2.0", false, "v1.2.0", "latest release v1.2.0 is not newer"},
      {"v1.2.0", false, "v1.3.0", "latest release v1.2.0 is not newer"},
      {"v1.2.0", true, "v1.2.0", nullptr},
      {"v1.2.0", true, "v1.3.0", nullptr},
  };
  for (const auto& c : cases) {
    svc.setReleases({offer(c.latest, kOk)});
    auto u = update(c.force, c.current);
    if (c.error == nullptr) {
      EXPECT_TRUE(u) << c.latest << " " << u.error().message();
    } else {
      ASSERT_FALSE(u) << c.latest;
      EXPECT_EQ(u.error().message(), c.error);
      // The cases share one directory, so the refused v1.2.0 rows have to come before the forced
      // ones, whose stored file would make this check fail.
      EXPECT_FALSE(fs::exists(stored(c.latest))) << c.latest;
    }
  }
}

TEST_F(UpdateTest, ChoosesTheFirstLinuxArchiveForThisArchitecture) {
  Software windows = offer("v2.0.0", kOk);
  windows.OS = "windows";
  Software installer = offer("v2.0.0", kOk);
  installer.Kind = "Installer";
  // Taking this archive by mistake would fail the test run with status 9.
  Software arm = offer("v2.0.0", "#!/bin/sh\nexit 9\n", "arm64");
  Software mips = offer("v2.0.0", kOk, "mips32");
  svc.setReleases({windows, installer, arm, mips});
  auto u = update(false, "v1.0.0", {.arch = "mips"});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(readFile(u->Path), kOk);

  // Both records are x86-64 and update asks for amd64, so only OS and Kind can rule them out.
  svc.setReleases({windows, installer});
  u = update(false, "v1.0.0");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "Warning: could not find a matching release to consider");

  // An empty list has its own error, distinct from a list in which nothing matches.
  svc.setReleases({});
  u = update(false, "v1.0.0");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "no client software releases information returned from server");
}

TEST_F(UpdateTest, AFailingOrHangingTestRunIsRefusedAndTheFileStays) {
  struct Case {
    const char* version;
    const char* script;
    const char* error;
  };
  // One row per way to fail: a non-zero exit, death by a signal the shell sends itself, a hang,
  // and a file without a "#!" line that the kernel will not execute. The exec in the third row
  // turns the shell itself into sleep, so there is no separate child to outlive it.
  for (auto c : {Case{"v3.0.0", "#!/bin/sh\nexit 1\n", "exit status 1"},
                 Case{"v3.0.1", "#!/bin/sh\nkill -TERM $$\n", "signal: terminated"},
                 Case{"v3.0.2", "#!/bin/sh\nexec sleep 30\n", "did not end within 200ms"},
                 Case{"v3.0.3", "not a script", "exec format error"}}) {
    svc.setReleases({offer(c.version, c.script)});
    auto u = update(false, "v1.0.0", {.arch = "amd64", .testRunLimit = std::chrono::milliseconds(200)});
    ASSERT_FALSE(u) << c.version;
    // The cause is searched for within the message, which may carry more text around it.
    EXPECT_NE(u.error().message().find(c.error), std::string::npos) << u.error().message();
    EXPECT_EQ(readFile(stored(c.version)), c.script);
  }
}

TEST_F(UpdateTest, StoringTheSameVersionAgainReplacesTheFile) {
  svc.setReleases({offer("v1.5.0", kOk)});
  // The current version is the same as the offered one, so force is needed to store it at all.
  ASSERT_TRUE(update(true, "v1.5.0"));
  std::string second = std::string(kOk) + "# second build\n";
  svc.setReleases({offer("v1.5.0", second)});
  auto u = update(true, "v1.5.0");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(readFile(stored("v1.5.0")), second);
  // A single entry shows that neither the earlier build nor a temporary file stays beside the new
  // one.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("updates/v1.5.0")), fs::directory_iterator()), 1);
}

TEST_F(UpdateTest, AVersionThatCannotNameAFolderWritesNothing) {
  for (const char* version : {"v9.0.0/../../escape", ".."}) {
    Software s = offer("v9.0.0", kOk);
    // Changed after offer, so the archive is still served under an ordinary version and only the
    // listed record is odd.
    s.Version = version;
    svc.setReleases({s});
    auto u = update(true, "v1.0.0");
    ASSERT_FALSE(u) << version;
  }
  // The refusal has to come before any folder is made, so not even the parent "updates" exists.
  EXPECT_FALSE(fs::exists(dir.file("updates")));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

TEST_F(UpdateTest, SelfHostedReleasesComeFromTheEdgeSession) {
  config.Unmanaged = true;
  auto u = update(true, "v1.0.0");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "wirlet client is invalid (nil)");
  // A missing edge source is an error, not a reason to fall back to asking the service.
  EXPECT_TRUE(svc.requests().empty());

  Software s = offer("v1.6.0", kOk);
  SetEdgeReleaseSource([s] { return platform::Result<std::vector<Software>>(std::vector{s}); });
  u = update(false, "v1.0.0");
  // Cleared before the assertion, because a failed ASSERT returns at once and would leave the
  // source installed for later tests.
  SetEdgeReleaseSource({});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Version, "v1.6.0");
  // The archive is still downloaded from the fake service, so requests are expected here; just the
  // release list must not be among them.
  for (const auto& r : svc.requests()) EXPECT_NE(r.target, "/api/v1.0/releases/clients");

  EXPECT_EQ(getClientReleases(nullptr).error().message(), "nil configuration object passed in");
}

// The edge session's own release call feeds a self-hosted update: made on
// the session's loop for a caller on another thread, every record copied
// whole and in order, its refusal passed on verbatim.
TEST_F(UpdateTest, SelfHostedUpdateAsksTheCurrentEdgeSession) {
  config.Unmanaged = true;
  platform::Loop loop;
  loop.start();
  auto started = fakes::FakeEdge::start(loop.executor(), {.tls = true});
  ASSERT_TRUE(started) << started.error().message();
  auto edge = *started;
  SetEdgeReleaseSource(EdgeSessionReleases(loop.executor()));

  // The source is installed but no default client exists yet, which gives the same error as having
  // no source.
  auto none = getClientReleases(&config);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "wirlet client is invalid (nil)");

  // Turns a service record into the edge's type by way of JSON. A failed decode yields an empty
  // record, which the comparisons below would show.
  auto asListed = [](const Software& s) {
    auto r = platform::json::decodeAs<wirlet::Software>(platform::json::encode(s));
    return r ? *r : wirlet::Software{};
  };
  // Listed first and given an ID, a creation time and the Latest flag, so a lost field or a
  // changed order shows up. The update further down must also pass over it to reach the archive.
  Software installer = offer("v1.7.0", kOk);
  installer.Kind = "Installer";
  installer.ID = wirlet::UIDFromString("00112233445566778899aabbccddeeff");
  installer.Created = platform::Time::now();
  installer.Latest = true;
  Software archive = offer("v1.7.0", kOk);
  const std::vector<wirlet::Software> listed{asListed(installer), asListed(archive)};
  // The values are parameters because those live in the coroutine frame, whereas captures would
  // stay in the lambda object. The session becomes the default client only after Auth has
  // succeeded.
  auto login = loop.run([](std::shared_ptr<fakes::FakeEdge> edge, std::vector<wirlet::Software> listed)
                            -> platform::Task<platform::Status> {
    edge->script.releases = std::move(listed);
    auto t = wirlet::client::newTunnelWithURIs({edge->uri()}, true, false);
    if (!t) co_return platform::fail(t.error());
    auto auth = co_await (*t)->Auth("tunnel-key", "1.0.0", "linux", "amd64", false, false);
    if (!auth.status) co_return auth.status;
    wirlet::client::SetDefaultClient(*t);
    co_return platform::ok();
  }(edge, listed));
  ASSERT_TRUE(login) << login.error().message();

  auto got = getClientReleases(&config);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(platform::json::encode(got->at(0)), platform::json::encode(installer));
  EXPECT_EQ(platform::json::encode(got->at(1)), platform::json::encode(archive));

  auto u = update(false, "v1.0.0");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Version, "v1.7.0");
  EXPECT_EQ(readFile(stored("v1.7.0")), kOk);
  for (const auto& r : svc.requests()) EXPECT_NE(r.target, "/api/v1.0/releases/clients");

  auto seen = loop.run([](std::shared_ptr<fakes::FakeEdge> edge) -> platform::Task<std::vector<std::string>> {
    edge->script.releasesError = "releases for 100% of nobody";
    co_return edge->paths();
  }(edge));
  // One request came from getClientReleases and one from update. The first call, made before the
  // login, never reached the edge.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/api/v1.0/releases/clients"), 2);
  auto refused = update(true, "v1.0.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "releases for 100% of nobody");

  // On the loop's own thread it would wait on itself: refused instead.
  auto onLoop = loop.run([](EdgeReleaseSource source) -> platform::Task<std::string> {
    auto r = source();
    co_return r ? "answered" : r.error().message();
  }(EdgeSessionReleases(loop.executor())));
  EXPECT_EQ(onLoop, "edge session releases cannot be waited for on the loop thread");

  // The source goes first so nothing can ask the session any more. Dropping the client and closing
  // the edge are done on the loop, so the loop is stopped last.
  SetEdgeReleaseSource({});
  loop.run([](std::shared_ptr<fakes::FakeEdge> edge) -> platform::Task<void> {
    wirlet::client::SetDefaultClient(nullptr);
    edge->close();
    co_return;
  }(edge));
  loop.stop();
}

// The architecture comes from the compiler; the kernel's machine name (which
// an emulator reports for the binary it runs) says what it should be.
TEST(RunningArchTest, NamesTheMachineItRunsOn) {
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::string machine = u.machine;
  // The kernel says "mips" for either byte order, so the byte order of this build decides between
  // "mips" and "mipsle".
  const bool big = std::endian::native == std::endian::big;
  const std::map<std::string, std::string> expected = {
      {"x86_64", "amd64"},   {"i686", "386"},  {"aarch64", "arm64"},
      {"armv7l", "arm"},     {"mips", big ? "mips" : "mipsle"},
      {"mips64", big ? "mips64" : "mips64le"},
  };
  auto it = expected.find(machine);
  // An unlisted machine fails the test instead of passing unchecked.
  ASSERT_NE(it, expected.end()) << "machine " << machine;
  EXPECT_EQ(RunningArch(), it->second);
}

// With the default settings the release for the running architecture is
// installed: the static MIPS build takes the "mips32" archive.
TEST_F(UpdateTest, TheDefaultArchitecturePicksItsOwnArchive) {
  const std::map<std::string, std::string> releaseArch = {
      {"amd64", "x86-64"}, {"386", "x86-32"}, {"arm64", "arm64"}, {"arm", "arm32"}, {"mips", "mips32"}};
  auto own = releaseArch.find(RunningArch());
  ASSERT_NE(own, releaseArch.end()) << RunningArch();
  std::vector<Software> offers;
  // The archives for other architectures come first and exit with 9, so taking the first entry
  // regardless of architecture fails the test run. On amd64, four such offers precede the right
  // one.
  for (const auto& [goarch, arch] : releaseArch) {
    if (goarch != own->first) offers.push_back(offer("v2.0.0", "#!/bin/sh\nexit 9\n", arch));
  }
  offers.push_back(offer("v2.0.0", kOk, own->second));
  svc.setReleases(offers);
  // Calls Update directly, since the fixture's helper would pin the architecture to amd64.
  auto u = Update(config, false, true, "v1.0.0", UpdateSettings{});
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(readFile(u->Path), kOk);
}

TEST_F(UpdateTest, TheServiceErrorIsReturnedUnchanged) {
  // The expected text is the "error" field of the body; the 503 status does not appear in it.
  svc.script("/api/v1.0/releases/clients", 503, "{\"status\":false,\"error\":\"releases are offline\"}");
  auto u = update(true, "v1.0.0");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "releases are offline");
}

}  // namespace
}  // namespace qrytide::release
