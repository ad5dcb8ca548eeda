// QR codes drawn as PNG images, for the two-factor enrolment page.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qrytide::relay {

// The text as a QR code (error correction level M) in a size x size
// grey-scale PNG: each module a square of whole pixels, a quiet zone of four
// modules around the code, the whole centred on white. Fails when the text
// does not fit a QR code or the code does not fit the size.
platform::Result<std::string> qrPNG(std::string_view text, int size);

}  // namespace qrytide::relay
