// The application-page scheme: every request is answered from the embedded assets, HTML pages
// with their policy and fresh nonces.
#pragma once

#include <webkit2/webkit2.h>

#include "src/shell/context.hpp"

namespace dkt::shell {

void register_page_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace dkt::shell
