// Whether a statement description is money moved between the household's own portals
// (card payments, transfers, wallet top-ups) rather than spending or income.
#pragma once

#include <string_view>

namespace dkt {

bool is_inter_portal_transfer(std::string_view description);

}  // namespace dkt
