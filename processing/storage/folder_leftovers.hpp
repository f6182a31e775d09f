// What killed writes of ours left in a data folder, cleared by the holder of its lock: our
// temporary files in every folder a writer replaces files in, and the empty file a download
// claims its name with where the disk makes no second hard link, when the finished file never
// came to replace it. Nothing else is removed.
#pragma once

#include <filesystem>

namespace dkt {

// Call it only while holding the folder's lock: no writer of ours is then between a claim and
// its rename.
void clear_leftovers(const std::filesystem::path& folder);

}  // namespace dkt
