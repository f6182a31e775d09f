// A transaction's raw row held compactly until its month is written. Rows of one statement
// share their column names, so a raw row of texts keeps only its cells and the number of its
// column list; any other raw row keeps its saved text.
#pragma once

#include <string>
#include <string_view>

#include "processing/json/document.hpp"

namespace dkt {

// Appends the packed form of `raw`, to be written at `depth`.
void pack_raw(std::string& out, const Json& raw, int depth);
// Appends the saved text of a packed raw row, as append_pretty writes it at the packing depth.
void append_raw(std::string& out, std::string_view packed, int depth);
Json unpack_raw(std::string_view packed);

}  // namespace dkt
