// Letter case and white space as the peers' text handling has them: the
// simple Unicode lower-case mapping and Unicode white space, with invalid
// UTF-8 read as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace qrytide::platform::unicode {

char32_t toLower(char32_t r);
bool isSpace(char32_t r);

// Every rune lower-cased; an invalid byte becomes U+FFFD.
std::string toLower(std::string_view s);
// s without the white space at either end.
std::string_view trimSpace(std::string_view s);

}  // namespace qrytide::platform::unicode
