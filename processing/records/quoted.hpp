// A text as error messages show it: in quotes, with backslash escapes for what would not print.
#pragma once

#include <string>
#include <string_view>

namespace dkt {

std::string quoted(std::string_view text);

}  // namespace dkt
