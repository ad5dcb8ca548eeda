/*
 * Wraps a run in unshare and a shell, which binds the new file over /etc/resolv.conf inside the
 * namespace and then becomes the program.
 */
#include "support/local_resolver.h"

#include "support/temp_dir.h"

namespace qrytide::testing {

CliRun withLocalResolver(CliRun run, const std::string& dir) {
  const std::string resolv = dir + "/resolv.conf";
  writeFile(resolv, "nameserver 127.0.0.1\n");
  // The shift drops the resolv.conf path, leaving "$@" as the binary and its arguments.
  std::vector<std::string> args = {"-m", "/bin/sh", "-c", "mount --bind \"$1\" /etc/resolv.conf && shift && exec \"$@\"",
                                   "sh", resolv, run.binary};
  args.insert(args.end(), run.args.begin(), run.args.end());
  run.binary = "/usr/bin/unshare";
  run.args = std::move(args);
  return run;
}

}  // namespace qrytide::testing
