// The command tree over the parser: which command runs with which arguments
// and flag values.
#include "commands/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/output.h"

namespace qrytide::commands {
namespace {

// The tree's flags store into these members and its callbacks write `ran` and `args`, so a Values
// must outlive every use of the tree built on it. Each test case makes a fresh one, so nothing
// carries over from an earlier run.
struct Values {
  std::string config;
  bool on = false;
  int attempts = 0;
  std::string ran;
  Args args;
};

// qrytide [--config] { info, ports { map [local-port] {--on (default on), --attempts (20)} { ls } } }
Command& makeTree(Values& v) {
  auto& root = Command::MakeRoot("qrytide", "root");
  root.Flag("--config", v.config, "", "path");
  // One callback serves `info`, `map` and `ls`. It reports the name of the command it was handed,
  // so `ran` shows which one the parser chose. It holds `v` by reference.
  auto record = [&v](Command& c, const Args& a) {
    v.ran = c.Name();
    v.args = a;
  };
  root.Add("info", "info").Run(record);
  auto& ports = root.Add("ports", "ports");
  auto& map = ports.Add("map [local-port]", "map").Run(record);
  // The default `true` differs from the `false` in Values, and 20 from 0, so a test can tell that
  // defining a flag stores its default.
  map.Flag("--on", v.on, true, "on").Flag("--attempts", v.attempts, 20, "attempts");
  map.Add("ls", "ls").Run(record);
  return root;
}

TEST(CommandTree, RunsTheNamedCommandWithItsArgumentsAndFlags) {
  struct Case {
    std::vector<std::string> argv;
    std::string ran;
    Args args;
    std::string config;
    // These are the defaults of the flags, not of Values: a case that leaves them out expects the
    // flags untouched.
    bool on = true;
    int attempts = 20;
  };
  const std::vector<Case> cases = {
      {{"info"}, "info", {}},
      {{"info", "version"}, "info", {"version"}},  // one command per level
      {{"info", "a", "b", "c"}, "info", {"a", "b", "c"}},
      {{"info", "--config", "c.json"}, "info", {}, "c.json"},  // root flags after the command
      {{"--config=c.json", "ports", "map", "80"}, "map", {"80"}, "c.json"},
      {{"ports", "map", "ls"}, "ls", {}},  // a sub-command beats the positional
      {{"ports", "map", "8080", "--on=false"}, "map", {"8080"}, "", false},
      {{"ports", "map", "--attempts", "-1"}, "map", {}, "", true, -1},  // -1 is a value
      {{"ports", "map", "--attempts=-5", "9"}, "map", {"9"}, "", true, -5},
      {{"ports"}, "", {}},  // a group alone runs nothing
  };
  for (const auto& c : cases) {
    Values v;
    Command& root = makeTree(v);
    EXPECT_TRUE(v.on);  // defaults are stored when the flags are defined
    EXPECT_EQ(v.attempts, 20);
    // The program's name takes the first place, as it does in the arguments of main.
    std::vector<std::string> argv{"qrytide"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> cargv;
    // The pointers lead into the strings of `argv`, so that vector must not grow or change until
    // Execute has returned.
    for (auto& a : argv) cargv.push_back(a.data());
    platform::CapturedOutput out;
    Execute(root, static_cast<int>(cargv.size()), cargv.data());
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    EXPECT_EQ(v.ran, c.ran) << out.text();
    EXPECT_EQ(v.args, c.args);
    EXPECT_EQ(v.config, c.config);
    EXPECT_EQ(v.on, c.on);
    EXPECT_EQ(v.attempts, c.attempts);
    // No callback ran for a group alone, so the captured usage text is the evidence of what
    // happened instead.
    if (c.ran.empty()) EXPECT_NE(out.text().find("Usage: qrytide ports"), std::string::npos);
  }
}

TEST(CommandTree, FindAndParentFollowTheTree) {
  Values v;
  Command& root = makeTree(v);
  Command* ls = root.Find({"ports", "map", "ls"});
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->Name(), "ls");
  EXPECT_EQ(ls->Parent()->Name(), "map");
  // Three steps up from `ls` pass `map` and `ports` and reach the root. Comparing addresses shows
  // it is the same object, not an equal one.
  EXPECT_EQ(ls->Parent()->Parent()->Parent(), &root);
  EXPECT_EQ(root.Find({"ports", "nope"}), nullptr);
  EXPECT_NE(root.Find({"ports", "map"})->Usage().find("Usage: qrytide ports map [OPTIONS] [local-port...]"),
            std::string::npos);
}

TEST(CommandTree, AttachingACommandTwiceIsAProgrammingFault) {
  Values v;
  Command& root = makeTree(v);
  Command& loose = Command::Make("extra", "extra");
  // The first attachment stands outside the expectation: it has to succeed, and an exception here
  // would fail the test.
  root.Attach(loose);
  EXPECT_THROW(root.Attach(loose), std::logic_error);
}

}  // namespace
}  // namespace qrytide::commands
