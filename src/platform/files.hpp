// Whole-file reads and writes with the system's error codes, for the desktop program's own
// files (settings, seeds, bundle, saved logs).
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

// Writes all of `bytes` to a new temporary file of its own beside the target and names it in
// `tmp`; with `sync`, waits until they are on disk. A failed write leaves no file.
std::error_code write_temp_beside(const std::filesystem::path& target, std::string_view bytes,
                                  bool sync, std::filesystem::path& tmp);

// Writes a temporary file beside the target, flushes it to disk and renames it over the
// target, so a crash or a full disk leaves the old file or the new one, never a cut one. Links
// are followed: the file they point to is replaced and the link stays.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dkt::desktop
