// The port-mapping commands on the built program, the configuration file
// read back after each run.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/table.h"
#include "support/cli_home.h"

namespace qrytide::commands {
namespace {

using testing::CliResult;
using testing::writeFile;

// The fixture adds nothing to CliHome: the tests write a configuration to config(), run a command
// on it and compare what was printed and what the file holds afterwards.
class PortMaps : public testing::CliHome {};

// The mappings of a self-hosted configuration: 9000 twice, 7000 between.
constexpr const char* kMappings =
    R"({"version":"v1.2.0","unmanaged":true,"portmaps":[)"
    R"({"port":9000,"dstPort":5432,"destination":"db","transport":"tcp"},)"
    R"({"port":7000,"dstPort":22,"destination":"ssh.internal","transport":"tcp"},)"
    R"({"port":9000,"dstPort":5433,"destination":"db2","transport":"tcp"}]})";

// The text of a file the program has saved: indented with tabs, version first, a newline at the
// end. The mappings passed in must end with a newline, because the closing bracket's tab follows
// them directly. kMappings is compact instead, so a case that expects kMappings back also shows
// that the file was not rewritten.
std::string prettyWith(const std::string& mappings) {
  return "{\n\t\"version\": \"v1.2.0\",\n\t\"unmanaged\": true,\n\t\"portmaps\": [\n" + mappings + "\t]\n}\n";
}
// One element of the saved list, two tabs deep. With last set it ends in a bare newline, otherwise
// in a comma, so the final call of a list needs true. The destination goes in without JSON
// escaping.
std::string mapping(int port, int dstPort, const std::string& destination, bool last) {
  return "\t\t{\n\t\t\t\"port\": " + std::to_string(port) + ",\n\t\t\t\"dstPort\": " + std::to_string(dstPort) +
         ",\n\t\t\t\"destination\": \"" + destination + "\",\n\t\t\t\"transport\": \"tcp\"\n\t\t}" +
         (last ? "\n" : ",\n");
}

// Each case names a starting file, the arguments, the printed text, the exit status and the file
// expected afterwards.
TEST_F(PortMaps, MapRemoveAndTheirChecksInOrder) {
  // A key and no unmanaged flag: this is the configuration that map, ls and rm refuse with status
  // 1.
  const std::string hosted = R"({"version":"v1.2.0","key":"k1","portmaps":[{"port":1,"dstPort":2,"destination":"d","transport":"tcp"}]})";
  const std::string refused = "Error: this feature is not available for Quarrytide tunnels.\n";
  const std::string transport = "Warning: 'tcp' transport is only supported.\n";
  // Printed once per mapping that gets replaced. kMappings holds 9000 twice, so the first case
  // expects it two times, and then one new 9000 entry after 7000.
  const std::string overwrite = "Warning: existing portmap entry for '9000' will be overwritten.\n\n";
  const std::vector<std::string> map = {"ports", "map"}, rm = {"ports", "map", "rm"};
  // The cases fix the order of map's checks. On the hosted file, 6000 without --port gives the
  // usage with status 0, but abc with --port 22 gives the refusal. On the self-hosted file abc
  // gives the usage. So a missing flag is noticed before the refusal, and a bad number after it.
  const std::vector<testing::ConfigCase> cases = {
      {"one warning per existing mapping, one mapping at the end", kMappings,
       {"ports", "map", "9000", "--port", "6543", "--destination", "pg.internal"},
       overwrite + overwrite + "Added local port map rule\n", 0,
       prettyWith(mapping(7000, 22, "ssh.internal", false) + mapping(9000, 6543, "pg.internal", true))},
      {"the port is the argument's leading number; no destination is kept empty", kMappings,
       {"ports", "map", "6000abc", "--port", "22"}, "Added local port map rule\n", 0,
       prettyWith(mapping(9000, 5432, "db", false) + mapping(7000, 22, "ssh.internal", false) +
                  mapping(9000, 5433, "db2", false) + mapping(6000, 22, "", true))},
      {"udp is refused", kMappings, {"ports", "map", "6000", "--port", "22", "--transport", "udp"}, transport, 1,
       kMappings},
      {"TCP is refused", kMappings, {"ports", "map", "6000", "--port", "22", "--transport", "TCP"}, transport, 1,
       kMappings},
      {"no --port", kMappings, {"ports", "map", "6000"}, "", 0, kMappings, map},
      {"no argument", kMappings, {"ports", "map", "--port", "22"}, "", 0, kMappings, map},
      {"an argument that is not a number", kMappings, {"ports", "map", "abc", "--port", "22"}, "", 0, kMappings, map},
      {"port 0", kMappings, {"ports", "map", "0", "--port", "22"}, "", 0, kMappings, map},
      {"map's usage checks come before the refusal", hosted, {"ports", "map", "6000"}, "", 0, hosted, map},
      {"then the refusal", hosted, {"ports", "map", "abc", "--port", "22"}, refused, 1, hosted},
      {"ls refuses first", hosted, {"ports", "map", "ls"}, refused, 1, hosted},
      {"rm refuses before reading its argument", hosted, {"ports", "map", "rm"}, refused, 1, hosted},
      {"rm without an argument", kMappings, {"ports", "map", "rm"}, "", 0, kMappings, rm},
      {"rm of something not a number", kMappings, {"ports", "map", "rm", "x9000"},
       "Error: pass in a valid port\n", 0, kMappings},
      {"rm of a port without a mapping writes nothing", kMappings, {"ports", "map", "rm", "5555"},
       "Warning: mapping for local port 5555 not found\n", 0, kMappings},
      {"rm removes every mapping of the port", kMappings, {"ports", "map", "rm", "9000"},
       "Removed port mapping\n", 0, prettyWith(mapping(7000, 22, "ssh.internal", true))},
  };
  runCases(cases);
}

TEST_F(PortMaps, LsPrintsEveryMappingInOrder) {
  // Without mappings ls prints nothing at all, not even an empty table.
  writeFile(config(), R"({"version":"v1.2.0","unmanaged":true})");
  EXPECT_EQ(run({"ports", "map", "ls"}).out, "");

  writeFile(config(), kMappings);
  // The fourth mapping is added through the command itself, without a destination. The rows below
  // count on it, so a failure here ends the test.
  ASSERT_EQ(run({"ports", "map", "6000", "--port", "22"}).status, 0);
  TableRecords rows;
  for (auto [port, dst, host] : std::vector<std::tuple<int, int, std::string>>{
           {9000, 5432, "db"}, {7000, 22, "ssh.internal"}, {9000, 5433, "db2"}, {6000, 22, ""}}) {
    rows.emplace<portMapRecord>(std::make_shared<const wirlet::PortMapRule>(
        wirlet::PortMapRule{.ListenPort = port, .DstPort = dst, .Destination = host, .Transport = "tcp"}));
  }
  CliResult r = run({"ports", "map", "ls"});
  EXPECT_EQ(r.out, rows.String());
  // The comparison above builds its rows with the same record type as the command, so it would
  // accept whatever text that type gives an empty destination. This literal pins it to two dashes.
  EXPECT_NE(r.out.find("| 6000         | tcp         | --             | 22 "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qrytide::commands
