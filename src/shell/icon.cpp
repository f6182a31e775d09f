/*
 * Draws the default icon pixel by pixel and encodes any square RGBA buffer as a minimal PNG. The
 * PNG has one IHDR, one zlib-compressed IDAT of unfiltered rows, and IEND, each chunk framed by
 * its length and CRC.
 */
#include "src/shell/icon.hpp"

#include <zlib.h>

#include <stdexcept>

namespace dkt::shell {

std::vector<std::uint8_t> default_icon_rgba() {
  std::vector<std::uint8_t> pixels;
  pixels.reserve(kIconSize * kIconSize * 4);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Worked example: (64, 14) gives 0 + 2500, so it is on the disc, while (64, 13) gives 2601
      // and is background.
      bool disc = (x - 64) * (x - 64) + (y - 64) * (y - 64) <= 2500;
      if (disc) {
        pixels.insert(pixels.end(), {0xC9, 0x75, 0x59, 0xFF});
      } else {
        pixels.insert(pixels.end(), {0xFA, 0xF7, 0xF0, 0xFF});
      }
    }
  }
  return pixels;
}

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // Writes big-endian, as PNG requires: 13 becomes the bytes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length.
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  std::string raw;
  for (int y = 0; y < size; ++y) {
    // Every scanline starts with a filter-type byte, and 0 leaves the pixels unchanged. rgba must
    // hold size*size*4 bytes.
    raw += '\0';  // no filter
    raw.append(reinterpret_cast<const char*>(rgba.data()) + y * size * 4, size * 4);
  }
  // compressBound sizes the buffer for the worst case; compress2 then sets packed_size to the real
  // length, at level 9.
  uLongf packed_size = compressBound(raw.size());
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK) {
    throw std::runtime_error("png: compression failed");
  }
  packed.resize(packed_size);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  // IEND carries no data, so its chunk is length 0, the type and the CRC.
  chunk(png, "IEND", "");
  return png;
}

}  // namespace dkt::shell
