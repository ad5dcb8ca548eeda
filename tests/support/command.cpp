/*
 * Runs shell commands through popen, reading output to its end before pclose collects the status.
 */
#include "support/command.h"

#include <sys/wait.h>

#include <cstdio>

namespace qrytide::testing {

ShellResult runShellCommand(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A single-quoted string cannot contain a quote, so it is closed, an escaped quote added, and
    // reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace qrytide::testing
