// Temporary files beside a file being replaced: each gets a name of its own, made by the call
// that creates it, so two writers never share one; and the test for what a killed write left.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace dkt {

namespace fs = std::filesystem;

// Creates "<target name>.<6 letters or digits>.tmp" in the target's folder (O_EXCL, mode 0666
// before the umask) and returns its descriptor, or -1 with errno set.
int create_temp_beside(const fs::path& target, fs::path& tmp);
// The same, open for buffered writing; null with errno set.
FILE* open_temp_beside(const fs::path& target, fs::path& tmp);
// A name that create_temp_beside makes for a JSON document, or the single "<name>.json.tmp" of
// earlier builds: never a statement or a month, and safe to remove under the folder's lock.
bool is_temp_leftover(std::string_view name);

}  // namespace dkt
