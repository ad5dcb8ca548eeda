// The process's local zone set by a POSIX TZ rule ("XST-2": two hours east
// of UTC) for the life of the object, then put back.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace qrytide::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::string old_;
};

}  // namespace qrytide::testing
