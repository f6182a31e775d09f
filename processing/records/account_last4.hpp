// The last four digits of an account or card number as a statement writes it.
#pragma once

#include <string>
#include <string_view>

namespace dkt {

// "" when the text holds fewer than four digits.
std::string extract_last4(std::string_view text);

}  // namespace dkt
