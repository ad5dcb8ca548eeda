// Cryptographically random integers and hexadecimal texts (web-session
// identifiers, random ports and choices).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qrytide::vemo::rand {

// Uniform in [0, 2^63-2] from the system's cryptographic source. The source
// failing is not survivable: identifiers drawn from anything weaker would be
// guessable, so the process ends with a message instead.
std::int64_t Int();

// n lower-case hexadecimal digits (n >= 0) made of n/8+1 draws of Int, each
// laid out least significant byte first.
std::string String(std::int64_t n);

// String with the draws taken from `draw`, so the layout can be checked.
std::string StringFrom(std::int64_t n, const std::function<std::int64_t()>& draw);

}  // namespace qrytide::vemo::rand
