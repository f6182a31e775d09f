#include "processing/durable_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "processing/shared_group.hpp"

namespace dkt {

namespace {

// Enough waits side by side for the file system to commit a run's files together; and how
// many files may wait open for their flush, so that a run of many months keeps few open.
constexpr size_t kFlushThreads = 16;
constexpr size_t kOpenAtOnce = 64;

// Runs work(i) for each i below `count`, the waits side by side.
void side_by_side(size_t count, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < count;) work(i);
  };
  std::vector<std::thread> helpers;
  for (size_t k = 1; k < std::min(count, kFlushThreads); ++k) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer waits at once, the same flushes
    }
  }
  worker();
  for (auto& t : helpers) t.join();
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
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int err = fd < 0 ? errno : ::fsync(fd) == 0 ? 0 : errno;
  if (fd >= 0) ::close(fd);
  // A folder that cannot be opened, or a file system without the flush, has nothing to wait
  // for: the names are published all the same.
  if (err == EINVAL || err == ENOTSUP || err == EROFS || err == EACCES || err == EPERM) return 0;
  return err;
}

int make_folders(const fs::path& folder) {
  fs::path at = folder.lexically_normal();
  if (at.filename().empty()) at = at.parent_path();
  std::vector<fs::path> missing;
  struct stat st;
  bool found = false;
  while (!at.empty() && !(found = ::stat(at.c_str(), &st) == 0)) {
    if (errno != ENOENT) return errno;
    missing.push_back(at);
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  // A file where a folder is wanted, as mkdir says of a name below a file.
  if (found && !S_ISDIR(st.st_mode)) return ENOTDIR;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return errno;
    if (int err = flush_folder(folder_of(*it))) return err;
  }
  return 0;
}

int make_folders_in(const fs::path& top, const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return 0;
  if (errno != ENOENT) return errno;
  const fs::path inside = folder.lexically_relative(top);
  if (inside.empty() || *inside.begin() == "..") return ENOENT;
  if (::stat(top.c_str(), &st) != 0) return errno;
  fs::path at = top;
  for (const fs::path& part : inside) {
    if (part.empty() || part == ".") continue;
    const fs::path parent = at;
    const struct stat parent_st = st;
    at /= part;
    if (::stat(at.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return errno;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    share_new_folder(at, parent_st);
    if (int err = flush_folder(parent)) return err;
    if (::stat(at.c_str(), &st) != 0) return errno;
  }
  return 0;
}

Replacements::~Replacements() {
  for (const auto& e : entries_) {
    if (e.fd >= 0) ::close(e.fd);
    ::unlink(e.tmp.c_str());
  }
}

void Replacements::add(int fd, fs::path tmp, fs::path target) {
  entries_.push_back({fd, std::move(tmp), std::move(target), {}});
  size_t open = 0;
  for (const auto& e : entries_) open += e.fd >= 0;
  if (open >= kOpenAtOnce) flush_open();
}

void Replacements::flush_open() {
  std::vector<Entry*> open;
  for (auto& e : entries_)
    if (e.fd >= 0) open.push_back(&e);
  side_by_side(open.size(), [&open](size_t i) {
    Entry& e = *open[i];
    if (::fsync(e.fd) != 0) e.outcome = {Step::flush, errno};
  });
  for (Entry* e : open) {
    if (::close(e->fd) != 0 && e->outcome.failed == Step::done) e->outcome = {Step::flush, errno};
    e->fd = -1;
  }
}

std::vector<Replacements::Outcome> Replacements::publish() {
  return publish([](const fs::path& tmp, const fs::path& target) {
    return ::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
  });
}

std::vector<Replacements::Outcome> Replacements::publish(const Publish& name) {
  flush_open();
  std::vector<Entry> entries = std::move(entries_);
  entries_.clear();
  std::map<fs::path, std::vector<size_t>> folders;
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.outcome.failed == Step::done) {
      if (const int err = name(e.tmp, e.target)) {
        e.outcome = {Step::rename, err};
      } else {
        folders[folder_of(e.target)].push_back(i);
        continue;
      }
    }
    ::unlink(e.tmp.c_str());
  }
  for (const auto& [folder, published] : folders) {
    if (const int err = flush_folder(folder)) {
      for (size_t i : published) entries[i].outcome = {Step::folder, err};
    }
  }
  std::vector<Outcome> outcomes;
  for (const auto& e : entries) outcomes.push_back(e.outcome);
  return outcomes;
}

Replacements::Outcome replace_file(int fd, const fs::path& tmp, const fs::path& target) {
  Replacements one;
  one.add(fd, tmp, target);
  return one.publish().front();
}

}  // namespace dkt
