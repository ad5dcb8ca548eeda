// qrytide: the command-line client of the Quarrytide reverse-tunnelling service.
#include <string_view>

#include "commands/version.h"
#include "platform/output.h"

int main(int argc, char** argv) {
  using qrytide::platform::print;
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    print("{}\n", qrytide::commands::ClientVersion);
  } else {
    print("Usage: qrytide version\n");
  }
  qrytide::platform::exit_process(0);
}
