// Transaction::make_id for loaders, which ask for one id per row: the same id, hashed with a
// digest context kept per thread, and the amount written without a float-to-text conversion
// when it is the double of a whole number of cents (as amounts read from cells are).
#pragma once

#include <string>
#include <string_view>

namespace dkt::detail {

std::string row_id(std::string_view portal, std::string_view account, std::string_view date,
                   double amount, std::string_view text);

}  // namespace dkt::detail
