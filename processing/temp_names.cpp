/*
 * Makes uniquely named temporary files beside a target and recognizes the JSON temporaries left
 * behind. create_temp_beside draws six random bytes per attempt, maps each one to one of 62
 * letters and digits, and opens the name exclusively. Only EEXIST leads to another try, up to 100.
 * open_temp_beside wraps the descriptor in a FILE and removes the file again if that fails.
 */
#include "processing/temp_names.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace dkt {

namespace {

constexpr std::string_view kLetters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTag = 6;

bool is_tag_char(char c) {
  return kLetters.find(c) != std::string_view::npos;
}

}  // namespace

int create_temp_beside(const fs::path& target, fs::path& tmp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[kTag];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return -1;
    std::string tag = ".";
    for (unsigned char b : bytes) tag += kLetters[b % kLetters.size()];
    tmp = target;
    tmp += tag + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

FILE* open_temp_beside(const fs::path& target, fs::path& tmp) {
  int fd = create_temp_beside(target, tmp);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
  }
  return f;
}

bool is_temp_leftover(std::string_view name) {
  constexpr std::string_view json = ".json", tmp = ".tmp";
  if (!name.ends_with(tmp)) return false;
  name.remove_suffix(tmp.size());
  // Strips an optional ".<6 letters or digits>" tag before testing for ".json".
  // "a.json.Ab3xYz.tmp" and "a.json.tmp" both reduce to "a.json" and count, while ".json.tmp"
  // leaves only ".json", which is too short.
  if (name.size() > kTag + 1 && name[name.size() - kTag - 1] == '.') {
    std::string_view tag = name.substr(name.size() - kTag);
    bool ours = true;
    for (char c : tag) ours = ours && is_tag_char(c);
    if (ours) name.remove_suffix(kTag + 1);
  }
  return name.size() > json.size() && name.ends_with(json);
}

}  // namespace dkt
