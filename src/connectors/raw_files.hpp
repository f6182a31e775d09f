// The raw download files the syncs leave in raw/<month>/ for the month processor, and the
// `touched_months` member of the sync replies.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "processing/storage/durable_files.hpp"
#include "src/commands/reply.hpp"
#include "src/connectors/date_time.hpp"

namespace dkt::desktop {

// The id with every code point that is not a letter or a digit (any script) written as "_".
std::string file_name_id(std::string_view id);

// The raw files of one sync: each document written, pretty, beside raw/<month>/<stem><suffix>
// in the data folder, then all brought to the disk together, each published under its name,
// and each folder flushed once, so that a crash never leaves half a file and the files and
// their folder entries are on the disk when publish returns. A name already taken (by anything
// there, a link too) gets "-2", "-3", ... after the stem, so no earlier download is replaced
// and nothing is written through a link. Creates the folders. Throws CommandError with the
// system's text.
class RawFiles {
 public:
  explicit RawFiles(std::filesystem::path data_folder);

  void add(const std::string& month, const std::string& stem, const std::string& suffix,
           const Value& doc);
  // The names taken, in the order added.
  std::vector<std::filesystem::path> publish();

 private:
  struct Name {
    std::string stem, suffix;
    std::filesystem::path taken;
  };
  std::filesystem::path data_folder_;
  Replacements batch_{false};  // a download equal to an earlier one still gets a name
  std::map<std::filesystem::path, Name> names_;  // by temporary file
  std::vector<std::filesystem::path> tmps_;      // in the order added
};

// One raw file published so; its name.
std::filesystem::path write_raw_file(const std::filesystem::path& data_folder,
                                     const std::string& month, const std::string& stem,
                                     const std::string& suffix, const Value& doc);

// The stamp an apply's files carry: utc_stamp of `now`, and when raw feed files of that second
// lie in any month folder, "-<n>" after it with n one past the greatest there (a file without
// one counting as 1), so that every file of a later apply sorts after every file of an earlier
// one. Call it with the data folder held.
std::string unused_raw_stamp(const std::filesystem::path& data_folder, Instant now);

void serialize_touched_months(Value& reply, const std::vector<std::string>& months);

}  // namespace dkt::desktop
