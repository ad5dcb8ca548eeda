#include "platform/syserror.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace qrytide::platform {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // The C library capitalises its messages; keep the conventional lower-case
  // form, but leave acronyms such as "I/O error" as they are.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::wrap(fmt::format("{} {}", op, path), Error(errnoText(err)));
}

}  // namespace qrytide::platform
