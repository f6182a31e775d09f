// The default window icon, a filled disc on a light square, as raw pixels and as PNG bytes
// (the packaged application icon is made from the same pixels).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dkt::shell {

inline constexpr int kIconSize = 128;

// 128 x 128 RGBA, rows from the top: #C97559 where (x-64)^2 + (y-64)^2 <= 2500, else #FAF7F0.
std::vector<std::uint8_t> default_icon_rgba();

// An 8-bit RGBA PNG of square pixels `size` wide.
std::string encode_png(const std::vector<std::uint8_t>& rgba, int size);

}  // namespace dkt::shell
