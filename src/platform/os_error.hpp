// The system's own wording of a failed file or process operation, and paths as reply text.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace dkt::desktop {

// "<description> (os error <n>)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);

// The path's bytes with invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace dkt::desktop
