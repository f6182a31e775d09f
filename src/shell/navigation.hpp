// Where the window may go. Its main frame stays on the program's own pages: web addresses
// open in the user's browser and every other scheme is refused. Frames may also load from
// the hosts the policy lets the pages frame (the bank-linking widget).
#pragma once

#include <string_view>

#include "src/shell/context.hpp"

namespace dkt::shell {

enum class NavigationVerdict { load, open_in_browser, refuse };

// A page of the program's own origin.
bool is_own_page(std::string_view uri);

// http or https, the addresses handed to the user's browser.
bool is_browser_address(std::string_view uri);

// For a navigation whose frame is not known: own pages and the policy's frame sources load.
NavigationVerdict judge_navigation(const AppContext& context, std::string_view uri);

// For the main frame's document, once its response is known: only own pages load.
NavigationVerdict judge_main_frame(std::string_view uri);

}  // namespace dkt::shell
