// Files brought to the disk before their names are published, and folder entries after, so
// that a power cut leaves each file whole, old or new, and nothing that depends on a file is
// stored before it. Errors are errno values.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace dkt {

namespace fs = std::filesystem;

// Has the bytes so far of a large file, open as `fd` at `path`, flushed to the disk on a thread
// of its own while the caller goes on, so that the flush before its publication has little
// left to wait for. Only a head start: what it does not get done, the publication's flush does.
void start_writeback(int fd, const fs::path& path);
// Waits until the folder's entries (names made, replaced or removed) are on the disk; 0 also
// where the file system keeps no such flush.
int flush_folder(const fs::path& folder);
// Creates the folder and those missing above it, each new one's entry flushed in its parent;
// ENOTDIR where a file stands in the way. For the folders the desktop names itself.
int make_folders(const fs::path& folder);
// Creates `folder` and those missing above it up to `top`, each new one's entry flushed in its
// parent and shared as its parent is (shared_group.hpp). `top` and what lies outside it are
// never made (ENOENT): a data folder whose drive is gone is not made again, empty, at its place.
int make_folders_in(const fs::path& top, const fs::path& folder);

// Whether a replacement file of status `made` would leave a target of status `target` as it is,
// bytes aside: the target a plain file of one name, of the replacement's mode, owner and group.
bool same_form(const struct stat& made, const struct stat& target);

// Temporary files written in full beside their targets and published together: all flushed
// at once (the file system then commits them as one), then each renamed over its target, then
// each folder flushed once. Each is handed over open, since the permission bits it keeps may
// forbid opening it again; a temporary never published is removed. A temporary whose bytes,
// mode, owner and group equal its target's, a plain file of one name, is not published: the
// target is flushed in its place, so writing a document again as it stands costs no wait.
class Replacements {
 public:
  enum class Step { done, flush, rename, folder };
  struct Outcome {
    Step failed = Step::done;
    int err = 0;
  };

  // Gives a temporary file, on the disk already, its name: 0 or an errno value.
  using Publish = std::function<int(const fs::path& tmp, const fs::path& target)>;

  // `keep_unchanged` false: every temporary is published, also one equal to its target (new
  // names given by a Publish of their own).
  explicit Replacements(bool keep_unchanged = true) : keep_unchanged_(keep_unchanged) {}
  Replacements(const Replacements&) = delete;
  Replacements& operator=(const Replacements&) = delete;
  ~Replacements();

  // What the writer found of the temporary's text against its target, where it compared them.
  enum class Compared { no, same, differs };
  // Takes the descriptor, open on `tmp`, and closes it. Compared::same: the target holds the
  // text already, so `tmp` is only removed and the target flushed; a temporary its writer did
  // not compare is compared here.
  void add(int fd, fs::path tmp, fs::path target, Compared compared = Compared::no);
  // Brings the files added so far to the disk, for a caller that waits for that beside other
  // work; publish() then only names them.
  void flush() { flush_open(); }
  // One outcome per entry, in the order added; an entry whose file did not reach the disk
  // keeps the old file under its name.
  std::vector<Outcome> publish();
  // The same with each name given by `name` instead of a rename over the target; the folder
  // flushed is the target's.
  std::vector<Outcome> publish(const Publish& name);

 private:
  struct Entry {
    int fd;  // -1 once flushed and closed
    fs::path tmp, target;
    Outcome outcome;
    bool unchanged = false;  // the target holds the same bytes already
    bool compared = false;   // by its writer
  };
  // Flushes the entries still open and closes them.
  void flush_open();
  // Names the entries, one after another or all at once.
  std::vector<Outcome> publish(const Publish& name, bool at_once);
  std::vector<Entry> entries_;
  bool keep_unchanged_;
};

// One file published so.
Replacements::Outcome replace_file(int fd, const fs::path& tmp, const fs::path& target,
                                   Replacements::Compared compared = Replacements::Compared::no);

}  // namespace dkt
