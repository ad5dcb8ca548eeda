// Double-quoted text with escapes, as "%q" prints a string: printable UTF-8
// is kept, \a \b \f \n \r \t \v \\ \" are escaped, other control bytes and
// invalid bytes become \xNN, other non-printable runes \uNNNN or \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace qrytide::platform {

std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);
// One rune in single quotes, as "%q" prints a rune or a byte: 'x', '\'',
// '\x00', 'Ã' (a byte is the rune of its value).
std::string quoteRune(char32_t r);

// Whether quoting keeps the rune as it is (letters, marks, numbers,
// punctuation, symbols and the ASCII space).
bool isPrint(char32_t r);

}  // namespace qrytide::platform
