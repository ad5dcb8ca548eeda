// QR code to PNG: libqrencode draws the modules, libpng writes the image.
#include "modules/relay/qr.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

namespace qrytide::relay {
namespace {

// Modules of white around the code, as the QR standard asks of readers' input.
constexpr int kQuietZone = 4;

void appendPNG(png_structp png, png_bytep data, png_size_t length) {
  // The io pointer is the string that writeGrey registered. libpng calls this many times for one
  // image, so each piece is appended.
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by longjmp: nothing in this frame has a destructor.
bool writeGrey(const std::vector<png_bytep>& rows, int size, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // This has to come before the first call that may report an error. A libpng error returns here a
  // second time with a non-zero value, and both structs are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, appendPNG, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

platform::Result<std::string> qrPNG(std::string_view text, int size) {
  std::string input(text);
  // Version 0 lets the library pick the smallest code that fits. The input is read as a C string,
  // so it ends at the first zero byte.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return platform::fail("could not encode the QR code");
  const int modules = code->width;
  // For 25 modules and a size of 200: 200 / 33 gives 6 pixels a module, the code is 150 wide and
  // the offset is 25, just over the 24 that the quiet zone needs.
  const int scale = size / (modules + 2 * kQuietZone);
  // A size of zero or less also ends here, before it is used to allocate pixels.
  if (scale < 1) return platform::fail("the QR code does not fit the image");
  const int offset = (size - modules * scale) / 2;

  // The image starts all white, so only dark modules are drawn.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(size) * static_cast<std::size_t>(size), 0xff);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Bit 0 of each module byte is its colour (1 = dark).
      if (!(code->data[y * modules + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = &pixels[static_cast<std::size_t>(offset + y * scale + dy) * static_cast<std::size_t>(size)];
        for (int dx = 0; dx < scale; ++dx) row[offset + x * scale + dx] = 0;
      }
    }
  }
  // The rows point into pixels, which must not be resized until the image is written.
  std::vector<png_bytep> rows(static_cast<std::size_t>(size));
  for (int y = 0; y < size; ++y) rows[static_cast<std::size_t>(y)] = &pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(size)];
  std::string out;
  if (!writeGrey(rows, size, &out)) return platform::fail("could not write the QR code's PNG image");
  return out;
}

}  // namespace qrytide::relay
