/*
 * Walks PATH in order and returns the first entry holding a regular file of that name.
 */
#include "src/platform/path_search.hpp"

#include <cstdlib>
#include <string>

namespace dkt::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* value = std::getenv("PATH");
  // An unset PATH finds nothing.
  if (!value) return std::nullopt;
  std::string_view rest = value;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view piece = rest.substr(0, colon);
    // An empty piece, as in "::/bin", yields the bare name relative to the current folder.
    fs::path candidate = piece.empty() ? fs::path(name) : fs::path(piece) / name;
    std::error_code ec;
    // A status query error counts as not found.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace dkt::desktop
