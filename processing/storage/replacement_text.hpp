// A replacement's text on its way to its temporary file, held back while it matches the file it
// is to replace: the temporary receives bytes only from the first difference on, the matching
// ones first, copied from the target (which a file system that shares blocks shares). A text
// written again as it stands is then never written, and nothing of it waits on the disk.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "processing/storage/durable_files.hpp"

namespace dkt {

namespace fs = std::filesystem;

class ReplacementText {
 public:
  // `fd`: the temporary, empty and open for writing, which the caller keeps; `target`: the file
  // it is to replace, compared only while it is a plain file of one name, and not at all where
  // the caller knows the text differs (`compare` false): a text held back until a late
  // difference would reach the disk all at once.
  ReplacementText(int fd, const fs::path& target, bool compare = true);
  ReplacementText(const ReplacementText&) = delete;
  ReplacementText& operator=(const ReplacementText&) = delete;
  ~ReplacementText();

  // Where the text is written, buffered; null, errno set, when it could not be made.
  FILE* stream() const { return stream_; }

  struct End {
    int err = 0;  // of the first write that failed
    // Compared::same: the text is the target's, the temporary left empty.
    Replacements::Compared text = Replacements::Compared::no;
  };
  // Ends the text and closes stream(). The same only where the temporary's mode, owner and
  // group are the target's too, since publishing it would change those; otherwise every byte of
  // the text is in the temporary.
  End finish();

 private:
  static ssize_t take(void* self, const char* bytes, size_t size);
  // Whether the next `size` bytes of the target are these.
  bool matches(const char* bytes, size_t size);
  // Writes what matched so far to the temporary; 0 or an errno value.
  int copy_matched();

  int fd_;
  fs::path target_path_;
  int target_ = -1;  // open while the text may still match it
  bool differed_ = false;
  off_t target_size_ = 0;
  off_t matched_ = 0;
  int err_ = 0;
  FILE* stream_ = nullptr;
  std::vector<char> buffer_;  // the stream's
  std::vector<char> compared_;
};

}  // namespace dkt
