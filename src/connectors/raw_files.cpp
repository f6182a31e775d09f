/*
 * Writes each sync download to a temporary file beside its final name and publishes them all
 * through one Replacements batch. add serialises a document, writes it, starts its writeback and
 * records the temporary name with its stem and suffix. publish renames each file into place,
 * trying numbered names on a clash, and returns the final names in the order they were added.
 * unused_raw_stamp scans the existing month folders for a stamp that sorts after theirs.
 */
#include "src/connectors/raw_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "processing/feeds/versions.hpp"
#include "processing/json/pretty.hpp"
#include "processing/storage/temp_names.hpp"
#include "processing/text/utf8.hpp"
#include "src/config/app_config.hpp"
#include "src/platform/files.hpp"
#include "src/platform/os_error.hpp"

namespace dkt::desktop {

namespace fs = std::filesystem;

std::string file_name_id(std::string_view id) {
  std::string out;
  // next_cp moves i past one whole code point. Multi-byte letters are therefore copied whole, and
  // each other code point becomes a single "_" however many bytes it has: "a.b" gives "a_b".
  for (size_t i = 0; i < id.size();) {
    char32_t cp = text::next_cp(id, i);
    if (text::is_letter_or_digit(cp)) {
      text::append_cp(out, cp);
    } else {
      out += '_';
    }
  }
  return out;
}

RawFiles::RawFiles(fs::path data_folder) : data_folder_(std::move(data_folder)) {}

void RawFiles::add(const std::string& month, const std::string& stem, const std::string& suffix,
                   const Value& doc) {
  const fs::path dir = data_folder_ / "raw" / month;
  // A new month's folder is on the disk with its files, before the sync stores its cursor; a
  // data folder whose drive went away since the sync looked is not made again.
  if (const int err = make_folders_in(data_folder_, dir)) {
    require_folder_present(data_folder_);
    throw CommandError(os_error_text(err));
  }
  std::string text;
  append_pretty(text, doc);
  fs::path tmp;
  // The temporary file is created in the target's folder, so the later rename stays on one file
  // system.
  const int fd = create_temp_beside(dir / (stem + suffix), tmp);
  if (fd < 0) throw CommandError(os_error_text(errno));
  if (const std::error_code ec = write_bytes(fd, text)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw CommandError(os_error_text(ec));
  }
  start_writeback(fd, tmp);
  batch_.add(fd, tmp, dir / (stem + suffix));
  names_[tmp] = {stem, suffix, {}};
  tmps_.push_back(tmp);
}

std::vector<fs::path> RawFiles::publish() {
  // The batch calls this for each temporary file. It returns 0 once a name is taken, or the system
  // error code otherwise.
  const auto outcomes = batch_.publish([this](const fs::path& tmp, const fs::path& target) {
    Name& name = names_.at(tmp);
    fs::path path = target;
    for (int n = 2;; ++n) {
      // publish_new_name fails with file_exists rather than replacing. The loop then tries
      // "<stem>-2<suffix>", "<stem>-3<suffix>" and so on until a name is free or another error
      // stops it.
      const std::error_code ec = publish_new_name(tmp, path);
      if (!ec) {
        name.taken = path;
        return 0;
      }
      if (ec != std::errc::file_exists) return ec.value();
      path = target.parent_path() / (name.stem + "-" + std::to_string(n) + name.suffix);
    }
  });
  // Throws on the first outcome, in the batch's order, that did not finish.
  for (const auto& outcome : outcomes)
    if (outcome.failed != Replacements::Step::done) throw CommandError(os_error_text(outcome.err));
  std::vector<fs::path> taken;
  // tmps_ keeps the order files were added, which the map keyed by path does not.
  for (const auto& tmp : tmps_) taken.push_back(names_.at(tmp).taken);
  return taken;
}

fs::path write_raw_file(const fs::path& data_folder, const std::string& month,
                        const std::string& stem, const std::string& suffix, const Value& doc) {
  RawFiles one(data_folder);
  one.add(month, stem, suffix, doc);
  return one.publish().front();
}

std::string unused_raw_stamp(const fs::path& data_folder, Instant now) {
  const std::string stamp = utc_stamp(now);
  unsigned long taken = 0;
  std::error_code ec;
  // A listing error, such as a missing raw folder, quietly ends the scan and leaves the plain
  // stamp.
  for (fs::directory_iterator month(data_folder / "raw", ec), end; !ec && month != end;
       month.increment(ec)) {
    std::error_code inner;
    for (fs::directory_iterator e(month->path(), inner); !inner && e != end; e.increment(inner)) {
      // "<stamp>", or "<stamp>-<n in six digits>" for a later file of the same second
      const std::string of_file = raw_file_stamp(e->path().filename().string());
      if (!of_file.starts_with(stamp)) continue;
      // A file of the same second with no number counts as 1. With "<stamp>" and "<stamp>-3"
      // present the result is "<stamp>-4"; with only "<stamp>" it is "<stamp>-2".
      const unsigned long n =
          of_file.size() == stamp.size() ? 1 : std::stoul(of_file.substr(stamp.size() + 1));
      taken = std::max(taken, n);
    }
  }
  return taken == 0 ? stamp : stamp + "-" + std::to_string(taken + 1);
}

void serialize_touched_months(Value& reply, const std::vector<std::string>& months) {
  Value list = Value::array();
  for (const auto& m : months) list.push_back(m);
  reply["touched_months"] = std::move(list);
}

}  // namespace dkt::desktop
