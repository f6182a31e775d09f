/*
 * Reads the raw feed files in the month folders for what settlement needs beyond the stored rows.
 * RawFileRows reads each raw file at most once, caches its rows by path, and answers where a
 * stored version stood in that file. scan_removals turns each Plaid removal file this run did not
 * read into removals, each with a Place. scan_fetches folds the SimpleFIN files of one stamp into
 * a single Fetch. A file that is missing, cannot be read or fails to parse adds nothing.
 */
#include <algorithm>
#include <map>
#include <stdexcept>

#include "processing/feeds/settling.hpp"
#include "processing/loaders/aggregator_files.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"

namespace dkt::feed {

// The cache holds none for a missing or unreadable file, and then the answer is none. Otherwise
// the answer is the highest (phase, seq) among the rows that match the key, month and id, or kGone
// when no row matches.
std::optional<std::pair<int, uint64_t>> RawFileRows::place_of(const StoredVersion& s) {
  const fs::path path = data_paths().raw / s.month / s.file;
  auto [at, added] = files_.try_emplace(path.string());
  if (added) at->second = read(path);
  if (!at->second) return std::nullopt;
  std::optional<std::pair<int, uint64_t>> place;
  for (const Row& r : *at->second) {
    // A row's id is "YYYY-MM id": the first 7 characters are the month, and substr(8) skips the
    // space.
    if (r.key != s.key || r.id.substr(0, 7) != s.month) continue;
    // A stored id may be the row's own id, the one given to a contested row, so own_id is also
    // tried with the row's labels key.
    if (r.id.substr(8) != s.id && own_id(r.labels, r.id.substr(8)) != s.id) continue;
    const std::pair<int, uint64_t> p{r.phase, r.seq};
    // Phase is compared first. A changed form at seq 3 therefore outranks a first form at seq 9,
    // because (1, 3) > (0, 9).
    if (!place || p > *place) place = p;
  }
  if (!place) place.emplace(kGone, 0);
  return place;
}

// Gives none only when the path is not a regular file or a loader throws. A file with neither
// prefix gives an empty list, so every stored version of it is kGone. seq is the count of rows
// kept so far, so skipped rows take no number.
RawFileRows::Rows RawFileRows::read(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::vector<Row> rows;
  const Sink note = [&rows](Transaction&& t) {
    const std::string key = feed_key(t);
    // A row without a feed key, or with no month in its date, cannot be matched to a stored
    // version.
    if (key.empty() || t.date.size() < 7) return;
    rows.push_back({key, labels_key(t), t.date.substr(0, 7) + " " + t.id,
                    t.changed_form ? kChangedForm : kFirstForm, rows.size()});
  };
  try {
    const std::string name = path.filename().string();
    if (name.starts_with("plaid_")) load_plaid_json(path, note);
    if (name.starts_with("simplefin_")) load_simplefin_json(path, note);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return rows;
}

namespace {

// The files of the raw month folders whose names start and end so, in path order.
std::vector<fs::path> raw_files_named(std::string_view prefix, std::string_view suffix) {
  // Errors are passed through error codes, so a missing raw folder or an unreadable subfolder adds
  // no files instead of throwing.
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& folder : fs::directory_iterator(data_paths().raw, ec)) {
    std::error_code inner;
    if (!folder.is_directory(inner)) continue;
    for (const auto& e : fs::directory_iterator(folder.path(), inner)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(suffix)) files.push_back(e.path());
    }
  }
  // Sorted paths fix the order in which scan_removals numbers its names and in which the files of
  // one stamp fold into a Fetch.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// The removal files of the raw folders that this run did not read: removals that earlier runs
// applied to what was stored then.
ScannedRemovals scan_removals(const std::vector<fs::path>& read) {
  ScannedRemovals found;
  std::error_code ec;
  std::vector<fs::path> seen;
  // Paths are made canonical on both sides, so the same file reached by two spellings still counts
  // as read.
  for (const auto& p : read) seen.push_back(fs::weakly_canonical(p, ec));
  const std::vector<fs::path> files = raw_files_named("plaid_", ".removed.json");
  for (const auto& path : files) {
    if (std::find(seen.begin(), seen.end(), fs::weakly_canonical(path, ec)) != seen.end()) continue;
    std::vector<std::string> ids;
    try {
      ids = plaid_removed_ids(path);
    } catch (const std::exception&) {
      continue;  // a file the run would skip removes nothing
    }
    // Places hold string_views into names and stamps. A deque keeps the earlier strings in place
    // as more are added.
    const std::string& name = found.names.emplace_back(path.filename().string());
    const std::string& stamp = found.stamps.emplace_back(raw_file_stamp(name));
    // Each id becomes a kRemoval at its index in the file, with an empty month. Its key is built
    // the same way note_removal builds the run's removal keys.
    for (size_t k = 0; k < ids.size(); ++k)
      found.removals.push_back(
          {make_key("plaid", ids[k], "", "", ""), Place{stamp, name, {}, kRemoval, k}});
  }
  return found;
}

// The SimpleFIN files of the raw folders stamped at or after `since`, as the fetches that
// wrote them, oldest first. A file that cannot be read tells nothing.
std::vector<Fetch> scan_fetches(std::string_view since) {
  // The map orders fetches by stamp text, and this text order is the "oldest first" of the result.
  std::map<std::string, Fetch> by_stamp;
  const std::vector<fs::path> files = raw_files_named("simplefin_", ".json");
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string stamp = raw_file_stamp(name);
    // Stamps are compared as strings. Files without a stamp are never fetches.
    if (stamp.empty() || stamp < since) continue;
    Fetch read;
    try {
      const Json doc = load_json(path);
      // The window is optional. If it is present but start or end is not an integer, the whole
      // file is dropped by the catch below.
      if (auto w = doc.find("fetch_window"); w != doc.end() && w->is_object()) {
        const Json &start = w->at("start"), &end = w->at("end");
        if (!start.is_number_integer() || !end.is_number_integer())
          throw std::invalid_argument("fetch_window");
        read.start = start.get<int64_t>();
        read.end = end.get<int64_t>();
        read.windowed = true;
      }
      for (const auto& account : doc.at("accounts")) {
        const std::string id = account.at("id").get<std::string>();
        read.accounts.insert(id);
        const detail::AccountLabel label = detail::simplefin_account_label(account);
        for (const auto& tx : account.value("transactions", Json::array())) {
          // listed takes every transaction of the account, pending or not. posted takes only
          // converted rows whose raw "pending" is not true.
          read.listed.insert(id + "\n" + tx.at("id").get<std::string>());
          const auto t = detail::simplefin_tx_to_transaction(tx, label, "", name);
          if (t && t->raw["pending"] != true)
            read.posted.push_back(
                {"", id, tx.at("id").get<std::string>(), t->date, false, t->amount, t->vendor_key});
        }
      }
    } catch (const std::exception&) {
      continue;
    }
    // The first file of a stamp, in path order, gives the fetch its name. A later windowed file
    // overwrites the window.
    Fetch& f = by_stamp[stamp];
    if (f.name.empty()) f.stamp = stamp, f.name = name;
    if (read.windowed) f.start = read.start, f.end = read.end, f.windowed = true;
    // merge moves the elements that f lacks, so ids that appear in two files of one fetch are kept
    // once.
    f.accounts.merge(read.accounts);
    f.listed.merge(read.listed);
    for (auto& row : read.posted) f.posted.push_back(std::move(row));
  }
  std::vector<Fetch> fetches;
  for (auto& [stamp, f] : by_stamp) fetches.push_back(std::move(f));
  return fetches;
}

// The Unix time a YYYY-MM-DD day begins at, in UTC.

}  // namespace dkt::feed
