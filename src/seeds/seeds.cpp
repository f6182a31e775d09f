#include "src/seeds/seeds.hpp"

#include <sys/stat.h>

#include "seed_bytes.inc"
#include "src/commands/reply.hpp"
#include "src/platform/files.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

const std::array<Seed, 3>& seeds() {
  static const std::array<Seed, 3> all = {{
      {"categories.json", {k_categories_seed, sizeof k_categories_seed}},
      {"category_cache.json", {k_category_cache_seed, sizeof k_category_cache_seed}},
      {"portals.json", {k_portals_seed, sizeof k_portals_seed}},
  }};
  return all;
}

std::optional<std::string> write_default_if_missing(const std::filesystem::path& folder,
                                                    std::string_view file_name,
                                                    std::string_view bytes) {
  std::filesystem::path target = folder / file_name;
  struct stat info;
  if (::stat(target.c_str(), &info) == 0) return std::nullopt;
  // Any failed query counts as missing. Replaced whole: a seed cut short would count as
  // present and break every later run; a dangling link under the name is replaced with it,
  // never followed out of the folder.
  if (auto ec = write_file_atomic(target, bytes)) return os_error_text(ec);
  return std::nullopt;
}

bool lacks_a_seed(const std::filesystem::path& folder) {
  struct stat info;
  for (const Seed& seed : seeds()) {
    if (::stat((folder / seed.file_name).c_str(), &info) != 0) return true;
  }
  return false;
}

void write_missing_seeds(const std::filesystem::path& folder) {
  for (const Seed& seed : seeds()) {
    if (auto error = write_default_if_missing(folder, seed.file_name, seed.bytes)) {
      throw CommandError(*error);
    }
  }
}

}  // namespace dkt::desktop
