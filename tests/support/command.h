// Running a shell command from a test (openssl and other real tools).
#pragma once

#include <string>

namespace qrytide::testing {

struct ShellResult {
  int status = -1;  // the exit status, -1 when it did not exit normally
  std::string output;  // what it wrote on standard output
};

// Runs the command with /bin/sh and collects its standard output (add 2>&1
// to collect errors too).
ShellResult runShellCommand(const std::string& command);
// Only the output.
inline std::string runShell(const std::string& command) { return runShellCommand(command).output; }

// The text in single quotes for the shell.
std::string shellQuote(const std::string& text);

}  // namespace qrytide::testing
