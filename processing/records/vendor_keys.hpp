// The vendor key of a statement description: the words that name the vendor, lower case,
// with store numbers, places, card words and links taken out.
#pragma once

#include <string>
#include <string_view>

namespace dkt {

std::string normalize_vendor(std::string_view description);

}  // namespace dkt
