// qrytide: the command-line client of the Quarrytide reverse-tunnelling service.
#include <cstdio>
#include <string_view>

#include "commands/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("%s\n", qrytide::commands::ClientVersion);
    return 0;
  }
  std::printf("Usage: qrytide version\n");
  return 0;
}
