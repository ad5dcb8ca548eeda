/*
 * Pins how the configuration record is decoded, edited, validated and saved as JSON. Most file
 * tests follow one path: fill a record, point ConfigPath into a temporary folder, call Save and
 * compare the bytes on disk, sometimes decoding them again. The edit tests work purely in memory
 * and check which shared rule records are replaced, kept or removed. ConfigPath has to be set
 * before saving, since an empty path is refused.
 */
#include "qrytide/config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "modules/trace/trace.h"
#include "support/temp_dir.h"
#include "support/testdata.h"

namespace qrytide {
namespace {

using qrytide::testing::readFile;
using qrytide::testing::TempDir;
using qrytide::testing::writeFile;
using wirlet::HttpServiceRule;
using wirlet::PortMapRule;
using wirlet::PortServiceRule;

std::string testdata(const std::string& name) {
  return readFile(qrytide::testing::sourceDir() + "/tests/qrytide/testdata/" + name);
}

// Masks off the file type and keeps the nine permission bits. If stat fails, the zeroed struct
// yields 0, so a caller's comparison with 0600 fails as well.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Uses EXPECT because ASSERT needs a function returning void. After a decoding failure the caller
// therefore still gets a record, holding whatever was decoded.
Configuration decoded(const std::string& text) {
  Configuration c;
  auto st = json::decode(text, c);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return c;
}

// Files written by the reference encoder, read and saved back unchanged.
TEST(Configuration, GoldenFilesRoundTripByteForByte) {
  for (const char* name : {"config.json", "config_empty_records.json"}) {
    SCOPED_TRACE(name);
    const std::string golden = testdata(name);
    // Stops here if the golden text could not be read, before an empty string is used as the
    // reference.
    ASSERT_FALSE(golden.empty());
    Configuration c = decoded(golden);
    TempDir dir;
    c.ConfigPath = dir.file("config.json");
    ASSERT_TRUE(c.Save());
    EXPECT_EQ(readFile(c.ConfigPath), golden);
    EXPECT_EQ(modeOf(c.ConfigPath), 0600u);
    EXPECT_FALSE(std::filesystem::exists(c.ConfigPath + ".tmp"));
  }
}

TEST(Configuration, GoldenFileDecodesEveryField) {
  Configuration c = decoded(testdata("config.json"));
  EXPECT_EQ(c.Name, "home <lab> & co");
  EXPECT_TRUE(c.UseDOH && c.Roaming && c.Testing && c.Unmanaged && c.Debug);
  ASSERT_TRUE(c.Update);
  // The half second and the +02:00 offset must survive; converting to UTC would change the saved
  // text.
  EXPECT_EQ(c.Update->LastUpdate.rfc3339Nano(), "2024-05-01T17:03:09.5+02:00");
  EXPECT_EQ(c.Gateway->TLS, 8443);
  EXPECT_EQ(c.MaxUptimeFailure, 3);
  ASSERT_EQ(c.Https.size(), 2u);
  EXPECT_EQ(c.Https[0]->UpstreamURL, "http://127.0.0.1:9000/?a=1&b=2");
  EXPECT_EQ(c.Https[0]->Firewall.Rules.size(), 2u);
  EXPECT_EQ(c.Https[0]->OIDC->CallbackURL, "/callback");
  ASSERT_EQ(c.PortMappings.size(), 2u);
  // U+2028 is a line separator that the label must hold as a real character after decoding.
  EXPECT_EQ(c.PortMappings[0]->Label, "postgres \u2028line");
  EXPECT_EQ(c.PortMappings[0]->Cache->MaxLength, 1024);
}

TEST(Configuration, EncodedForms) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string expected;
  };
  // Expected texts use tabs and end with a newline. Unset members are left out, but an optional
  // record that is present is written even when empty, which keeps it distinct from an absent one.
  const Case cases[] = {
      {"zero", [](Configuration&) {}, "{}\n"},
      {"fields without keys are never written",
       [](Configuration& c) {
         c.DirPath = "/d";
         c.IsUpdated = true;
         c.Dashboard = true;
       },
       "{}\n"},
      {"empty update record writes its four keys",
       [](Configuration& c) { c.Update.emplace(); },
       "{\n\t\"update\": {\n\t\t\"enable\": false,\n\t\t\"version\": \"\",\n\t\t\"path\": \"\",\n"
       "\t\t\"lastUpdate\": \"0001-01-01T00:00:00Z\"\n\t}\n}\n"},
      {"empty reconnection record", [](Configuration& c) { c.Reconnection.emplace(); },
       "{\n\t\"reconnection\": {}\n}\n"},
      {"escaping",
       [](Configuration& c) {
         c.Https.push_back(std::make_shared<HttpServiceRule>(
             HttpServiceRule{.Domain = "a.example", .Secure = true, .UpstreamURL = "http://u/?a&b<c>"}));
       },
       "{\n\t\"https\": [\n\t\t{\n\t\t\t\"domain\": \"a.example\",\n\t\t\t\"secure\": true,\n"
       "\t\t\t\"upstreamURL\": \"http://u/?a\\u0026b\\u003cc\\u003e\"\n\t\t}\n\t]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configuration cfg;
    c.set(cfg);
    TempDir dir;
    cfg.ConfigPath = dir.file("config.json");
    ASSERT_TRUE(cfg.Save());
    std::string text = readFile(cfg.ConfigPath);
    EXPECT_EQ(text, c.expected);
    // And it reads back to the same bytes.
    Configuration again = decoded(text);
    // Snapshot().bytes() must equal what Save put on disk, so this checks decoding and the
    // in-memory encoding together.
    EXPECT_EQ(again.Snapshot().bytes(), c.expected);
  }
}

TEST(Configuration, DecodingOverTheRecord) {
  Configuration c;
  c.Key = "kept";
  c.Hostname = "replaced";
  // Keys match regardless of case, unknown keys are skipped whatever their value, and null is
  // accepted for a string. Key is absent from the text, so it keeps its earlier value.
  ASSERT_TRUE(json::decode(R"({"HOSTNAME": "h.example", "unknown": [1, 2], "serverKey": null})", c));
  EXPECT_EQ(c.Key, "kept");
  EXPECT_EQ(c.Hostname, "h.example");
  EXPECT_TRUE(c.ServerKey.empty());

  // A quoted number is not converted: "80" for an integer port fails the decoding.
  auto st = json::decode(R"({"https": [{"domain": "a", "port": "80"}]})", c);
  EXPECT_FALSE(st);
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold, so it is refused instead
  // of wrapping.
  auto big = json::decode(R"({"netMonInterval": 2147483648})", c);
  EXPECT_FALSE(big);
}

TEST(Configuration, ValidityRuntimeVersionAndAuth) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    bool valid;
  };
  // ServerKey and ServerHost appear in both valid cases. A managed client also needs Key and
  // Hostname, and the third case fails just for lack of Hostname; Unmanaged lifts that demand but
  // not the one for ServerHost.
  const Case cases[] = {
      {"zero", [](Configuration&) {}, false},
      {"unmanaged with server key and host",
       [](Configuration& c) {
         c.Unmanaged = true;
         c.ServerKey = "sk";
         c.ServerHost = "edge";
       },
       true},
      {"managed lacking hostname",
       [](Configuration& c) {
         c.Key = "k";
         c.ServerKey = "sk";
         c.ServerHost = "edge";
       },
       false},
      {"managed complete",
       [](Configuration& c) {
         c.Key = "k";
         c.Hostname = "h";
         c.ServerKey = "sk";
         c.ServerHost = "edge";
       },
       true},
      {"unmanaged without server host",
       [](Configuration& c) {
         c.Unmanaged = true;
         c.ServerKey = "sk";
       },
       false},
  };
  for (const auto& c : cases) {
    Configuration cfg;
    c.set(cfg);
    EXPECT_EQ(cfg.IsValid(), c.valid) << c.name;
  }

  Configuration c;
  c.Version = "v1.0.0";
  // RuntimeVersion switches to the update's version only when IsUpdated is set and an update
  // record exists. The checks drop one condition at a time, and each time v1.0.0 comes back.
  c.IsUpdated = true;
  EXPECT_EQ(c.RuntimeVersion(), "v1.0.0");  // no update record
  c.Update = ClientUpdate{.Version = "v1.1.0"};
  EXPECT_EQ(c.RuntimeVersion(), "v1.1.0");
  c.IsUpdated = false;
  EXPECT_EQ(c.RuntimeVersion(), "v1.0.0");

  EXPECT_FALSE(RequiresAuth(c.Auth));
  EXPECT_FALSE(APIRequiresAuth(c.Auth));
  // An empty auth record counts the same as none. Filling API alone turns on the API check but
  // leaves the general one off.
  c.Auth.emplace();
  EXPECT_FALSE(RequiresAuth(c.Auth));
  c.Auth->API = "pbkdf2:sha224:1$s$k";
  EXPECT_FALSE(RequiresAuth(c.Auth));
  EXPECT_TRUE(APIRequiresAuth(c.Auth));
}

HttpRule http(std::string domain, int port = 0) {
  return std::make_shared<HttpServiceRule>(HttpServiceRule{.Domain = std::move(domain), .Port = port});
}
PortRule tcp(int port, std::string dest = "", int dst = 0) {
  auto r = std::make_shared<PortServiceRule>(PortServiceRule{.Port = port, .Destination = std::move(dest), .DstPort = dst});
  return r;
}
PortMapping mapping(int port, std::string label) {
  return std::make_shared<PortMapRule>(PortMapRule{.ListenPort = port, .Label = std::move(label)});
}

// Flattens the list to "domain:port" strings, so one comparison covers order, spelling and which
// version of a rule is stored.
std::vector<std::string> domains(const Configuration& c) {
  std::vector<std::string> out;
  for (const auto& r : c.Https) out.push_back(r->Domain + ":" + std::to_string(r->Port));
  return out;
}

TEST(Configuration, HttpRuleEdits) {
  Configuration c;
  c.SetHttpRule(http("a.example", 1));
  c.SetHttpRule(http("A.example", 2));  // differs in case: appended
  c.SetHttpRule(http("b.example", 3));
  // Takes a shared pointer before the replacement below, to show that replacing swaps the list's
  // pointer and does not write into the old record.
  HttpRule held = c.GetHttpRule("a.example");
  c.SetHttpRule(http("a.example", 4));  // same domain: replaced in place
  EXPECT_EQ(domains(c), (std::vector<std::string>{"a.example:4", "A.example:2", "b.example:3"}));
  EXPECT_EQ(held->Port, 1);  // an earlier holder keeps its record
  // With no matching domain, UpdateHttpRule appends the rule and still returns true.
  EXPECT_TRUE(c.UpdateHttpRule(http("c.example", 5)));
  EXPECT_EQ(c.Https.back()->Domain, "c.example");

  auto stored = http("d.example", 6);
  c.SetHttpRule(stored);
  EXPECT_EQ(c.Https.back(), stored);  // the caller's record, not a copy

  // The lookup lower-cases the stored domain but not its argument. "A.EXAMPLE" therefore finds
  // nothing although "A.example" is stored, while "a.example" matches both entries and gets the
  // first, with port 4.
  EXPECT_EQ(c.GetHttpRule("A.EXAMPLE"), nullptr);  // callers pass lower case
  EXPECT_EQ(c.GetHttpRule("a.example")->Port, 4);  // the first whose lower-cased domain matches
  EXPECT_EQ(c.GetHttpRule("nope"), nullptr);

  // Removal, unlike lookup, ignores case on both sides and takes every match: a.example:4 and
  // A.example:2 both go, and the order of the rest is kept.
  EXPECT_TRUE(c.RemoveHttpRule(http("A.EXAMPLE")));  // both spellings go
  EXPECT_EQ(domains(c), (std::vector<std::string>{"b.example:3", "c.example:5", "d.example:6"}));
  EXPECT_FALSE(c.RemoveHttpRule(http("a.example")));

  // Absent rules change nothing.
  c.SetHttpRule(nullptr);
  EXPECT_FALSE(c.UpdateHttpRule(nullptr));
  EXPECT_FALSE(c.RemoveHttpRule(nullptr));
  EXPECT_EQ(c.Https.size(), 3u);
}

TEST(Configuration, PortRuleAndMappingEdits) {
  Configuration c;
  c.SetPort(tcp(20022, "10.0.0.1", 22));
  c.SetPort(tcp(20023, "10.0.0.2", 23));
  // Copied into a non-const record so that a firewall rule can be added before the list shares it.
  auto withFirewall = std::make_shared<PortServiceRule>(*tcp(20022, "10.0.0.9", 2222));
  withFirewall->Firewall.Rules.push_back({1, "allow", "10.0.0.0/8"});
  PortRule held = c.Ports[0];
  EXPECT_TRUE(c.UpdatePortRule(withFirewall));
  EXPECT_EQ(c.Ports[0], withFirewall);
  EXPECT_EQ(held->Destination, "10.0.0.1");

  // Reset matches on the port alone and puts a new record in the same slot that keeps just the
  // port, so destination, target port and firewall rules all return to their defaults.
  EXPECT_TRUE(c.ResetPortRule(tcp(20022)));
  EXPECT_EQ(c.Ports[0]->Port, 20022);
  EXPECT_TRUE(c.Ports[0]->Destination.empty());
  EXPECT_EQ(c.Ports[0]->DstPort, 0);
  EXPECT_TRUE(c.Ports[0]->Firewall.empty());
  EXPECT_EQ(withFirewall->Destination, "10.0.0.9");  // the stored record itself is not changed
  EXPECT_FALSE(c.ResetPortRule(tcp(1)));

  // Pushed straight into the vector to create a second record for port 20022. RemovePort must take
  // both, leaving just 20023.
  c.Ports.push_back(tcp(20022, "dup"));
  EXPECT_TRUE(c.RemovePort(tcp(20022)));
  ASSERT_EQ(c.Ports.size(), 1u);
  EXPECT_EQ(c.Ports[0]->Port, 20023);
  EXPECT_FALSE(c.RemovePort(tcp(20022)));

  c.SetPortMapping(mapping(5432, "first"));
  c.SetPortMapping(mapping(5432, "second"));  // appended although the port exists
  c.SetPortMapping(mapping(6000, "other"));
  ASSERT_EQ(c.PortMappings.size(), 3u);
  // Update changes the first match only: of the two mappings on 5432, index 0 becomes "replaced"
  // and index 1 stays "second".
  EXPECT_TRUE(c.UpdatePortMapping(mapping(5432, "replaced")));
  EXPECT_EQ(c.PortMappings[0]->Label, "replaced");
  EXPECT_EQ(c.PortMappings[1]->Label, "second");
  // No mapping listens on 7000, so the update appends one and reports success.
  EXPECT_TRUE(c.UpdatePortMapping(mapping(7000, "appended")));
  EXPECT_EQ(c.PortMappings.back()->Label, "appended");
  // Removal takes both 5432 mappings and ignores the label, so "other" and "appended" remain.
  EXPECT_TRUE(c.RemovePortMapping(mapping(5432, "")));
  ASSERT_EQ(c.PortMappings.size(), 2u);
  EXPECT_EQ(c.PortMappings[0]->Label, "other");
  EXPECT_FALSE(c.RemovePortMapping(mapping(5432, "")));
  EXPECT_FALSE(c.ResetPortRule(nullptr));
  EXPECT_FALSE(c.UpdatePortMapping(nullptr));
}

TEST(Configuration, SaveFailuresKeepTheOldFile) {
  Configuration empty;
  auto noPath = empty.Save();
  ASSERT_FALSE(noPath);
  EXPECT_EQ(noPath.error().message(), "invalid (zero-length) path value to configuration");

  TempDir dir;
  Configuration c;
  c.Version = "v2";
  c.ConfigPath = dir.file("config.json");
  writeFile(c.ConfigPath, "{\"version\":\"old\"}\n");

  // A folder at the old temporary's name is no obstacle.
  std::filesystem::create_directory(c.ConfigPath + ".tmp");
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(readFile(c.ConfigPath), "{\n\t\"version\": \"v2\"\n}\n");
  // Cleared away so that the exact folder listing further down holds only names this test expects.
  std::filesystem::remove(c.ConfigPath + ".tmp");
  // Puts the old content back, as the successful save above replaced it and the failure checks
  // below compare against it.
  writeFile(c.ConfigPath, "{\"version\":\"old\"}\n");

  // The rename fails: the temporary goes, the folder in the file's place is untouched.
  Configuration intoDir = c;
  intoDir.ConfigPath = dir.file("sub");
  std::filesystem::create_directory(intoDir.ConfigPath);
  writeFile(intoDir.ConfigPath + "/keep", "x");
  auto rename = intoDir.Save();
  ASSERT_FALSE(rename);
  const std::string renameText = rename.error().message();
  // The text after ".tmp-" is not pinned, so the message is checked by its start and then by the
  // target path that follows.
  EXPECT_TRUE(renameText.starts_with("failed to rename temp configuration file: rename " + intoDir.ConfigPath + ".tmp-"))
      << renameText;
  EXPECT_NE(renameText.find(" " + intoDir.ConfigPath + ": "), std::string::npos) << renameText;
  // The listing is exact, so a temporary left behind under any name would fail here.
  EXPECT_EQ(qrytide::testing::folderNames(dir.str()), (std::vector<std::string>{"config.json", "sub"}));
  EXPECT_EQ(readFile(intoDir.ConfigPath + "/keep"), "x");

  // A time the file cannot hold: nothing is written.
  Configuration farFuture = c;
  farFuture.Update.emplace();
  // Year 10000 is one past the last year the encoder accepts. Encoding fails before any file is
  // replaced, so the old content must still be there.
  farFuture.Update->LastUpdate = platform::Time::date(10000, 1, 1, 0, 0, 0, 0);
  auto year = farFuture.Save();
  ASSERT_FALSE(year);
  EXPECT_EQ(year.error().message(),
            "json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range [0,9999]");
  EXPECT_EQ(readFile(c.ConfigPath), "{\"version\":\"old\"}\n");

  // A missing folder.
  Configuration missing = c;
  missing.ConfigPath = dir.file("none/config.json");
  auto absent = missing.Save();
  ASSERT_FALSE(absent);
  const std::string absentText = absent.error().message();
  EXPECT_TRUE(absentText.starts_with("failed to create temp configuration file: open " + missing.ConfigPath + ".tmp-"))
      << absentText;
  // This is the system's text for ENOENT, which shows that Save does not create missing folders.
  EXPECT_TRUE(absentText.ends_with(": no such file or directory")) << absentText;
}

TEST(Configuration, SaveReplacesWithOwnerOnlyFiles) {
  TempDir dir;
  Configuration c;
  c.ConfigPath = dir.file("config.json");
  writeFile(c.ConfigPath, "old");
  // This leftover is given mode 0644. If its permissions carried over to the saved file, the 0600
  // check would fail.
  writeFile(c.ConfigPath + ".tmp", "stale temporary from an earlier failure");
  ::chmod((c.ConfigPath + ".tmp").c_str(), 0644);
  c.Key = "secret";
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(readFile(c.ConfigPath), "{\n\t\"key\": \"secret\"\n}\n");
  EXPECT_EQ(modeOf(c.ConfigPath), 0600u);
}

TEST(Configuration, SnapshotsAreWrittenInOrderAndNeverInterleave) {
  TempDir dir;
  Configuration c;
  c.ConfigPath = dir.file("config.json");
  c.Version = "older";
  // A snapshot fixes the content at the moment it is taken; later changes to the record do not
  // reach it.
  ConfigSnapshot older = c.Snapshot();
  c.Version = "newer";
  ConfigSnapshot newer = c.Snapshot();
  c.Version = "in memory only";
  ASSERT_TRUE(newer.Write());
  // Writing a snapshot that has been overtaken still reports success, so callers need not treat it
  // as an error. What counts is the order in which snapshots were taken, not the order of the
  // writes.
  ASSERT_TRUE(older.Write());  // late, and not written over the newer state
  EXPECT_EQ(readFile(c.ConfigPath), "{\n\t\"version\": \"newer\"\n}\n");

  // Many threads saving their own copies: the file is always one whole snapshot.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures t by value because the loop variable changes while threads start. The shared record
    // is only read, each thread edits its own copy, and all copies keep the same ConfigPath.
    threads.emplace_back([&, t] {
      Configuration copy = c;
      for (int i = 0; i < 25; ++i) {
        // Every save writes one repeated letter per thread at a length of its own: t = 3, i = 24
        // gives 2324 times 'd'. A file mixed from two saves would show two letters or fail to
        // decode.
        copy.Name = std::string(2000 + t * 100 + i, static_cast<char>('a' + t));
        EXPECT_TRUE(copy.Save());
      }
    });
  }
  // All threads must finish before the file is read, and before the record and folder they use go
  // away.
  for (auto& th : threads) th.join();
  Configuration back = decoded(readFile(c.ConfigPath));
  ASSERT_FALSE(back.Name.empty());
  // Which thread saved last is open, so the check asks only that the whole name repeats its first
  // letter.
  EXPECT_EQ(back.Name, std::string(back.Name.size(), back.Name[0]));
}

TEST(Configuration, SaveLogsAtDebugLevel) {
  TempDir logs;
  // Tracing has to be started before Save, or the debug line would not land in this folder.
  ASSERT_TRUE(trace::Init(logs.str(), trace::kDebug));
  TempDir dir;
  Configuration c;
  c.ConfigPath = dir.file("config.json");
  ASSERT_TRUE(c.Save());
  // Only the end of the log is compared, so whatever precedes the level is not pinned.
  EXPECT_TRUE(readFile(logs.file("trace.log")).ends_with(" [DEBUG] saved configuration file\n"));
}

TEST(Configuration, DashboardBodies) {
  // Hostname and token are written even when empty, while userID appears only once set. In the
  // tenant list below, status is always written and an empty domain list is left out.
  ConfigWithServerRequest req{.Hostname = "", .Token = "t"};
  EXPECT_EQ(json::encode(req), "{\"hostname\":\"\",\"token\":\"t\"}\n");
  req.UserID = "u";
  EXPECT_EQ(json::encode(req), "{\"hostname\":\"\",\"token\":\"t\",\"userID\":\"u\"}\n");
  EXPECT_EQ(json::encode(SubdomainRequest{}), "{\"subdomain\":\"\"}\n");
  EXPECT_EQ(json::encode(TenantListResponse{}), "{\"status\":false}\n");
  EXPECT_EQ(json::encode(TenantListResponse{.Status = true, .Domains = {"a.example"}}),
            "{\"status\":true,\"domains\":[\"a.example\"]}\n");
}

}  // namespace
}  // namespace qrytide
