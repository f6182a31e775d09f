/*
 * Builds the PATH for sidecar processes. It keeps the current PATH's entries in their order and
 * puts the bundled tool folder in front. It then appends the fixed tool folders in table order. A
 * folder that is already an exact entry is not added again.
 */
#include "src/sidecar/path_env.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "processing/text/utf8.hpp"

namespace dkt::desktop {

namespace {

constexpr const char* kToolFolders[] = {
    "/usr/local/bin",
    "/opt/homebrew/bin",
    "/opt/homebrew/sbin",
    "/usr/local/sbin",
    "/opt/homebrew/opt/poppler/bin",
    "/usr/local/opt/poppler/bin",
};

std::vector<std::string> current_entries() {
  std::vector<std::string> entries;
  const char* path = std::getenv("PATH");
  // An unset, empty or non-UTF-8 PATH gives no entries, so the result holds only the added
  // folders. Empty entries, such as between "::", are kept.
  if (path == nullptr || *path == '\0' || !text::valid_utf8(path)) return entries;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    rest.remove_prefix(colon + 1);
  }
}

bool contains(const std::vector<std::string>& entries, const std::string& folder) {
  return std::find(entries.begin(), entries.end(), folder) != entries.end();
}

}  // namespace

std::string sidecar_path_env(const SidecarPaths& paths) {
  std::vector<std::string> entries = current_entries();
  if (paths.bundled_bin_dir) {
    std::string tools = text::sanitize_utf8(paths.bundled_bin_dir->string());
    // The match is an exact string comparison, so the same folder written with a trailing slash
    // counts as a different entry.
    if (!contains(entries, tools)) entries.insert(entries.begin(), tools);
  }
  for (const char* folder : kToolFolders) {
    if (!contains(entries, folder)) entries.emplace_back(folder);
  }
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) joined += ':';
    joined += entries[i];
  }
  return joined;
}

}  // namespace dkt::desktop
