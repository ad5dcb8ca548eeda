/*
 * Tables of cases for the firewall rule list, which keeps rules by sequence number, and for the
 * two questions an HTTP rule answers about its target. The lists are built by list() and flattened
 * by entries(), so a case compares just sequence and network, in order.
 */
#include <gtest/gtest.h>

#include "wirlet/rules.h"

namespace qrytide::wirlet {
namespace {

// The action is the same for each rule because no case compares it.
FwRuleList list(std::initializer_list<std::pair<int, const char*>> entries) {
  FwRuleList l;
  for (auto [seq, net] : entries) l.Rules.push_back({seq, "allow", net});
  return l;
}

using Entries = std::vector<std::pair<int, std::string>>;
Entries entries(const FwRuleList& l) {
  Entries out;
  for (const auto& r : l.Rules) out.emplace_back(r.Sequence, r.Network);
  return out;
}

// Max returns the next free sequence, one above the highest: 7 gives 8, and an empty list gives 1.
TEST(FwRuleList, Max) {
  EXPECT_EQ(FwRuleList().Max(), 1);
  auto l = list({{7, "b"}, {2, "a"}});
  EXPECT_EQ(l.Max(), 8);
  EXPECT_EQ(entries(l), (Entries{{2, "a"}, {7, "b"}}));  // sorted in place
}

TEST(FwRuleList, Insert) {
  struct Case {
    const char* name;
    FwRuleList before;
    int position;
    FwRule rule;
    Entries want;
  };
  // Inside the list, Insert sorts first, then shifts what follows: 3c, 1a, 2b with position 2
  // becomes 1a, 2new, 3b, 4c. Outside it, the rule is appended with its own sequence, so 9 leaves
  // a gap after 3, and with position 0 the list is not even sorted.
  const Case cases[] = {
      {"middle", list({{3, "c"}, {1, "a"}, {2, "b"}}), 2, {2, "allow", "new"},
       {{1, "a"}, {2, "new"}, {3, "b"}, {4, "c"}}},
      {"first", list({{1, "a"}, {2, "b"}}), 1, {1, "allow", "new"}, {{1, "new"}, {2, "a"}, {3, "b"}}},
      {"last place", list({{1, "a"}, {2, "b"}}), 2, {2, "allow", "new"}, {{1, "a"}, {2, "new"}, {3, "b"}}},
      {"beyond the end", list({{1, "a"}, {2, "b"}, {3, "c"}}), 9, {9, "allow", "new"},
       {{1, "a"}, {2, "b"}, {3, "c"}, {9, "new"}}},
      {"below one", list({{2, "b"}, {1, "a"}}), 0, {5, "allow", "new"}, {{2, "b"}, {1, "a"}, {5, "new"}}},
      {"empty", FwRuleList(), 4, {4, "allow", "new"}, {{4, "new"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(c.before.Insert(c.position, c.rule)), c.want) << c.name;
}

TEST(FwRuleList, Remove) {
  struct Case {
    const char* name;
    FwRuleList before;
    int position;
    Entries want;
  };
  // The position counts places in sorted order, not sequence numbers: position 1 of 10a, 20b, 30c
  // removes a and renumbers the rest to 1 and 2. A position outside the list changes nothing.
  const Case cases[] = {
      {"middle", list({{3, "c"}, {1, "a"}, {2, "b"}}), 2, {{1, "a"}, {2, "c"}}},
      {"gaps renumbered", list({{10, "a"}, {20, "b"}, {30, "c"}}), 1, {{1, "b"}, {2, "c"}}},
      {"beyond the end", list({{1, "a"}, {2, "b"}, {3, "c"}}), 4, {{1, "a"}, {2, "b"}, {3, "c"}}},
      {"below one", list({{2, "b"}, {1, "a"}}), 0, {{2, "b"}, {1, "a"}}},
      {"empty", FwRuleList(), 1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(c.before.Remove(c.position)), c.want) << c.name;
}

TEST(FwRuleList, Order) {
  struct Case {
    FwRuleList before;
    Entries want;
  };
  // Zero and negative sequences count as unnumbered and are placed after the highest, in the order
  // they were met: 0A, 3B, 0C gives 3B, 4A, 5C. Numbers already set are kept, gaps included.
  const Case cases[] = {
      {list({{0, "A"}, {3, "B"}, {0, "C"}}), {{3, "B"}, {4, "A"}, {5, "C"}}},
      {list({{0, "A"}, {0, "B"}}), {{1, "A"}, {2, "B"}}},
      {list({{5, "A"}, {-1, "B"}, {2, "C"}}), {{2, "C"}, {5, "A"}, {6, "B"}}},
      {list({{2, "A"}, {1, "B"}}), {{1, "B"}, {2, "A"}}},
      {FwRuleList(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(entries(c.before.Order()), c.want);
}

TEST(HttpServiceRule, DestinationTests) {
  struct Case {
    HttpServiceRule rule;
    bool destination, upstreamURL;
  };
  auto rule = [](int tls, std::string dst, int port, std::string url) {
    HttpServiceRule r;
    r.TLS = tls;
    r.Destination = std::move(dst);
    r.Port = port;
    r.UpstreamURL = std::move(url);
    return r;
  };
  // Port, TLS or destination, each alone, makes a rule a destination. The upstream answer is also
  // true for a wholly empty rule, so it does not prove that a URL is set.
  const Case cases[] = {
      {rule(0, "", 0, ""), false, true},
      {rule(443, "", 0, ""), true, false},
      {rule(0, "10.0.0.1", 0, ""), true, false},
      {rule(0, "", 80, ""), true, false},
      {rule(0, "", 80, "http://up:8080"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.IsDestination(), c.destination);
    EXPECT_EQ(c.rule.IsUpstreamURL(), c.upstreamURL);
  }
}

}  // namespace
}  // namespace qrytide::wirlet
