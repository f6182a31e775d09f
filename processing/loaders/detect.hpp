// Source detection and loader dispatch.
#pragma once

#include <string>

#include "processing/loaders/loader.hpp"

namespace dkt {

// One of the 22 portal ids, "unknown" included.
std::string detect_portal(const fs::path& path);

// Detects again and runs that portal's loader. `notes` (the run's advisory list, may be null)
// goes to the PayPal loader only; `portal_config` has no effect.
void load_any(const fs::path& path, const Json& portal_config, Json* notes, const Sink& sink);

}  // namespace dkt
