// Whole-file reads and writes with the system's error codes, for the desktop program's own
// files (settings, seeds, bundle, raw downloads, saved logs).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace dkt::desktop {

// True when the path's status can be read (links followed): it names something that exists.
bool status_readable(const std::filesystem::path& path);

// Writes all of `bytes` to an open file, going on after interruptions.
std::error_code write_bytes(int fd, std::string_view bytes);

// Reads every byte of the file; a folder fails with EISDIR.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// Creates or truncates the file (mode 0666 before the umask) and writes all of `bytes`.
std::error_code write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Writes all of `bytes` to a new temporary file of its own beside the target, with the target's
// permission bits when it is a regular file, names it in `tmp` and leaves it open in `fd`, for
// replace_file (processing/storage/durable_files.hpp) to publish. A failed write leaves no file.
std::error_code write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                  std::filesystem::path& tmp, int& fd);

// Writes a temporary file beside the target, flushes it to disk, renames it over the target
// and flushes the folder, so a crash, a power cut or a full disk leaves the old file or the
// new one, never a cut one. The replaced file's permission bits stay; a link under the name is
// replaced, never written through.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The same for a file the user may keep elsewhere behind a link (the settings): the file the
// links end at is replaced and the links stay.
std::error_code write_linked_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Gives a temporary file, on the disk already, a name that must be new: published only while
// nothing has the name (a link neither, dangling or not), EEXIST when something has. A failure
// leaves the temporary file as it was; the folder is not flushed.
std::error_code publish_new_name(const std::filesystem::path& tmp,
                                 const std::filesystem::path& path);

}  // namespace dkt::desktop
