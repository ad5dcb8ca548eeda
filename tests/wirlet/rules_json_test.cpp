/*
 * Pins the JSON form of the service rules in both directions: which keys are written or left out,
 * and what reading accepts. Written forms are compared as whole strings, so key order and the
 * closing newline count too.
 */
#include "wirlet/rules_json.h"

#include <gtest/gtest.h>

namespace qrytide::wirlet {
namespace {

TEST(RulesJsonTest, WrittenKeys) {
  EXPECT_EQ(json::encode(HttpServiceRule{.Domain = "a.example", .Secure = true}),
            "{\"domain\":\"a.example\",\"secure\":true}\n");
  EXPECT_EQ(json::encode(PortServiceRule{.Port = 20022}), "{\"port\":20022}\n");
  EXPECT_EQ(json::encode(PortMapRule{}),
            "{\"port\":0,\"dstPort\":0,\"destination\":\"\",\"transport\":\"\"}\n");
  PortServiceRule withFirewall{.Port = 1};
  // The firewall is written as a bare array, without an object around its Rules.
  withFirewall.Firewall.Rules = {{1, "allow", "10.0.0.0/8"}};
  EXPECT_EQ(json::encode(withFirewall),
            "{\"port\":1,\"firewall\":[{\"sequence\":1,\"action\":\"allow\",\"network\":\"10.0.0.0/8\"}]}\n");
  // Options that are present but empty still write an object, unlike absent ones, whose key is
  // left out.
  EXPECT_EQ(json::encode(HttpServiceRule{.Domain = "d", .AuthPageOpts = AuthPageOptions{}}),
            "{\"domain\":\"d\",\"secure\":false,\"authPageOpts\":{}}\n");
}

TEST(RulesJsonTest, Reading) {
  HttpServiceRule r;
  ASSERT_TRUE(json::decode(R"({"DOMAIN": "a.example", "whatever": 1, "firewall": null})", r));
  EXPECT_EQ(r.Domain, "a.example");
  EXPECT_TRUE(r.Firewall.empty());
  ASSERT_TRUE(json::decode(R"({"firewall": [{"sequence": 2, "action": "drop", "network": "0.0.0.0/0"}]})", r));
  ASSERT_EQ(r.Firewall.Rules.size(), 1u);
  EXPECT_EQ(r.Firewall.Rules[0].Action, "drop");
  // Must follow the read that filled the list: r is reused, so this shows that an empty array
  // clears old rules.
  ASSERT_TRUE(json::decode(R"({"firewall": []})", r));
  EXPECT_TRUE(r.Firewall.empty());

  // A number in quotes is an error, not converted.
  EXPECT_FALSE(json::decode(R"({"domain": "a", "port": "80"})", r));
  EXPECT_FALSE(json::decode(R"({"firewall": [{"sequence": "1"}]})", r));
  PortMapRule m;
  // The key port fills ListenPort, and reading cache creates the object it needs.
  ASSERT_TRUE(json::decode(R"({"port": 5432, "cache": {"maxLen": 9}})", m));
  EXPECT_EQ(m.ListenPort, 5432);
  EXPECT_EQ(m.Cache->MaxLength, 9);
}

}  // namespace
}  // namespace qrytide::wirlet
