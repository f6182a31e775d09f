// Temporary files beside a file being replaced: each gets a name of its own, marked as ours and
// made by the call that creates it, so two writers never share one, and keeps what the user set
// on the file it replaces; and the tests for what a killed write left.
#pragma once

#include <filesystem>
#include <string_view>

namespace dkt {

namespace fs = std::filesystem;

// Creates "<target name>.dkt-<6 letters or digits>.tmp" in the target's folder (O_EXCL, mode
// 0666 before the umask, in the folder's group where that may be given, with the read and
// write bits the folder gives that group) and returns its descriptor, or -1 with errno set.
int create_temp_beside(const fs::path& target, fs::path& tmp);
// The same for a file that is to replace the target: it takes the target's permission bits
// (but no set-ID bit), and its owner and group where those may be given, else its group where
// that may be, when the target is a regular file.
int create_replacement_beside(const fs::path& target, fs::path& tmp);
// A name create_temp_beside makes: nothing else uses the mark, so the folder's lock holder may
// remove such a file.
bool is_our_temp(std::string_view name);
// That, or the temporary of a JSON document as earlier builds named it ("<x>.json.tmp",
// "<x>.json.<6 letters or digits>.tmp"): never a statement, yet left alone, since a name of
// that form may as well be a file of the user's.
bool is_temp_leftover(std::string_view name);

}  // namespace dkt
