#include "processing/durable_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

namespace dkt {

namespace {

// Enough waits side by side for the file system to commit a run's files together.
constexpr size_t kFlushThreads = 16;

int flush_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The errors of flushing each file, the waits made side by side.
std::vector<int> flush_files(const std::vector<const fs::path*>& files) {
  std::vector<int> errs(files.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < files.size();) errs[i] = flush_path(*files[i], O_RDONLY);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(files.size(), kFlushThreads); ++k) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  return errs;
}

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

void start_writeback(int fd) {
  // Only a head start: a file system that cannot has its flush do it all.
  [[maybe_unused]] const int started = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int flush_folder(const fs::path& folder) {
  const int err = flush_path(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  // A folder that cannot be opened, or a file system without the flush, has nothing to wait
  // for: the names are published all the same.
  if (err == EINVAL || err == ENOTSUP || err == EROFS || err == EACCES || err == EPERM) return 0;
  return err;
}

int make_folders(const fs::path& folder) {
  fs::path at = folder.lexically_normal();
  if (at.filename().empty()) at = at.parent_path();
  std::vector<fs::path> missing;
  for (struct stat st; !at.empty() && ::stat(at.c_str(), &st) != 0; at = at.parent_path()) {
    if (errno != ENOENT) return errno;
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (int err = flush_folder(folder_of(*it))) return err;
  }
  return 0;
}

Replacements::~Replacements() {
  for (const auto& e : entries_) ::unlink(e.tmp.c_str());
}

void Replacements::add(fs::path tmp, fs::path target) {
  entries_.push_back({std::move(tmp), std::move(target)});
}

std::vector<Replacements::Outcome> Replacements::publish() {
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  std::vector<const fs::path*> tmps;
  for (const auto& e : entries) tmps.push_back(&e.tmp);
  const std::vector<int> flushed = flush_files(tmps);
  std::vector<Outcome> outcomes(entries.size());
  std::map<fs::path, std::vector<size_t>> folders;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (flushed[i] != 0) {
      outcomes[i] = {Step::flush, flushed[i]};
    } else if (::rename(e.tmp.c_str(), e.target.c_str()) != 0) {
      outcomes[i] = {Step::rename, errno};
    } else {
      folders[folder_of(e.target)].push_back(i);
      continue;
    }
    ::unlink(e.tmp.c_str());
  }
  for (const auto& [folder, published] : folders) {
    if (const int err = flush_folder(folder)) {
      for (size_t i : published) outcomes[i] = {Step::folder, err};
    }
  }
  return outcomes;
}

Replacements::Outcome replace_file(const fs::path& tmp, const fs::path& target) {
  Replacements one;
  one.add(tmp, target);
  return one.publish().front();
}

}  // namespace dkt
