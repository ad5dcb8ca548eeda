// Runs the built qrytide binary as a test drives it: arguments, environment,
// standard input (text, or a real pseudo-terminal), signals, and a time limit
// after which a hung run is killed.
//
//   CliResult r = runCli({.args = {"version"}, .env = {{"HOME", home.str()}}});
//   EXPECT_EQ(r.out, "v1.2.0\n");
//
//   CliProcess p({.args = {"start"}, .env = env, .pty = true});
//   ASSERT_TRUE(p.waitForOutput("Tunnel"));
//   p.signalGroup(SIGINT);
//   CliResult r = p.wait();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/text.h"

namespace qrytide::testing {

// The qrytide binary of this build.
std::string cliBinary();

struct CliRun {
  std::string binary = cliBinary();
  std::vector<std::string> args;
  // Set (or, with no value, removed) over the test's own environment, from
  // which HOME and the program's own variables are removed first.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;    // the test's working folder when empty
  std::string input;  // written to standard input, which is then closed (not with pty)
  // Standard input, output and error on a pseudo-terminal (no output
  // translation: "\n" stays "\n"; Ctrl-D, "\x04", ends the input); the
  // child leads its own session.
  bool pty = false;
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct CliResult {
  std::string out;  // standard output (with pty: everything the terminal showed)
  std::string err;  // standard error (empty with pty)
  int status = -1;  // exit status, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it
  bool timedOut = false;  // killed at the time limit
};

class CliProcess {
 public:
  explicit CliProcess(CliRun run);
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until it contains the text at or after offset `from` (a
  // size of out() taken earlier, to wait for a prompt asked again); false at
  // the time limit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30),
                     std::size_t from = 0);
  // Types a line into the terminal or writes to the standard input pipe.
  void write(const std::string& text);
  // Sends the signal to the process alone, or to its process group.
  void signal(int sig);
  void signalGroup(int sig);
  // Waits for the end (killing the group at the run's time limit) and
  // returns everything it wrote.
  CliResult wait();
  // Output so far.
  const std::string& out() const { return out_; }

 private:
  // Reads what is ready within `until`; false when the outputs are closed.
  bool pump(std::chrono::steady_clock::time_point until);

  CliRun run_;
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1, inFd_ = -1;
  std::string out_, err_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<CliResult> result_;
};

// Runs to the end.
CliResult runCli(CliRun run);

// The Client block of `info` for a client that has not connected.
inline constexpr const char* kClientBlock = "Client:\n\tHostname: \n\tServer: \n\tIPv4: <nil>\n\tIPv6: <nil>\n\n";
// The tab-indented JSON object the commands write, from its members' lines
// ("\"version\": \"v1.2.0\"", ...).
std::string prettyObject(const std::vector<std::string>& members);

}  // namespace qrytide::testing
