#include <algorithm>
#include <cstdlib>

#include "processing/feeds/pending.hpp"
#include "processing/feeds/settling.hpp"

namespace dkt {

using namespace feed;

// The stored versions, rows stored without their account's id known by the id the rows of
// that account and transaction now have; the removals that earlier runs applied, when a
// removal may reach a row; the SimpleFIN fetches, when a pending row may have gone silent.
void FeedVersions::Settling::gather() {
  stored_ = stored_versions(out_.unreadable);
  std::unordered_map<std::string, const std::string*> by_labels;
  for (const auto& [number, row] : run_.simplefin_)
    by_labels.try_emplace(row.labels, &run_.run_[number].key);
  for (const auto& s : stored_)
    if (s.simplefin && !s.labels_only()) by_labels.try_emplace(s.simplefin->labels, &s.key);
  // Only a fetch after a pending version that still counts can fall silent on it: the
  // oldest such version tells which fetches to read.
  std::optional<std::string_view> pending_since;
  auto pending_at = [&pending_since](std::string_view stamp) {
    if (!pending_since || stamp < *pending_since) pending_since = stamp;
  };
  // A posted row of this run may be the posted form of a pending row set out before: one of
  // its account and vendor, dated near it.
  std::unordered_map<std::string, std::vector<int64_t>> posted;  // account, "\n", vendor: days
  for (const auto& [number, row] : run_.simplefin_) {
    if (row.pending) pending_at(run_.file(run_.run_[number].file).stamp);
    if (auto day = day_start(row.date); !row.pending && day)
      posted[row.account + "\n" + row.vendor].push_back(*day);
  }
  auto posted_near = [&posted](const SimplefinRow& pending) {
    const auto days = posted.find(pending.account + "\n" + pending.vendor);
    const auto day = day_start(pending.date);
    if (days == posted.end() || !day) return false;
    return std::any_of(days->second.begin(), days->second.end(), [&day](int64_t d) {
      return std::llabs(d - *day) <= kPostedDaysBefore * int64_t{86'400};
    });
  };
  bool unmarked_plaid = false;
  for (auto& s : stored_) {
    if (s.labels_only()) {
      auto it = by_labels.find(s.simplefin->labels);
      if (it != by_labels.end()) s.key = *it->second, s.digest = digest(s.key);
    }
    if (s.pending_in_account() &&
        (!s.deleted || (s.out_as == 1 && !posted.empty() && posted_near(*s.simplefin))))
      pending_at(s.stamp);
    unmarked_plaid = unmarked_plaid || (s.deleted && !s.out_as && s.plaid());
  }
  if (run_.plaid_ || unmarked_plaid) scanned_ = scan_removals(run_.removal_paths_);
  if (!pending_since) return;
  fetches_ = scan_fetches(*pending_since);
  for (const File& f : run_.files_)
    if (f.name.starts_with("simplefin_"))
      for (auto& fetch : fetches_) fetch.in_run = fetch.in_run || fetch.stamp == f.stamp;
}

// Every sighting, ordered by transaction and version; they sort by the hundred thousand,
// so they stay small. A posted form that names its pending form sets that form out as a
// removal of the posted form's sync would.
void FeedVersions::Settling::order() {
  const auto& removals = run_.removals_;
  const auto& scanned = scanned_.removals;
  std::vector<std::pair<const std::string*, bool>> successions;  // a pending key, of the run
  for (const auto& [number, key] : run_.pending_of_) successions.push_back({&key, true});
  for (const auto& s : stored_)
    if (s.replaces) successions.push_back({s.replaces.get(), false});
  removal_places_.reserve(removals.size() + scanned.size() + successions.size());
  for (const auto& r : removals) {
    const File& f = run_.file(r.file);
    removal_places_.push_back({f.stamp, f.name, {}, kRemoval, r.seq});
  }
  for (const auto& removal : scanned) removal_places_.push_back(removal.second);
  for (const auto& [number, key] : run_.pending_of_) {
    const RunVersion& posted = run_.run_[number];
    Place after = place_of(posted);
    after.phase = kRemoval;
    removal_places_.push_back(after);
    pending_forms_.try_emplace(key);
    auto [at, added] = posted_forms_.try_emplace(posted.key, &key);
    // Rows of one transaction that name two pending forms hand neither on.
    if (!added && at->second && *at->second != key) at->second = nullptr;
  }
  for (const auto& s : stored_)
    if (s.replaces) removal_places_.push_back({s.stamp, s.file, s.month, kRemoval});
  seen_.reserve(run_.run_.size() + stored_.size() + removal_places_.size());
  for (uint32_t i = 0; i < run_.run_.size(); ++i) {
    const RunVersion& r = run_.run_[i];
    seen_.push_back({r.digest, &r.key, &r.month, &id_of(i), Sighting::kRunRow, {.run = &r}});
  }
  for (const auto& s : stored_)
    seen_.push_back({s.digest, &s.key, &s.month, &s.id, Sighting::kStoredRow, {.stored = &s}});
  for (size_t k = 0; k < removal_places_.size(); ++k) {
    const size_t of_scan = k - removals.size(), of_posted = of_scan - scanned.size();
    const bool of_run = k < removals.size() ||
                        (k >= removals.size() + scanned.size() && successions[of_posted].second);
    const std::string& key = k < removals.size()        ? removals[k].key
                             : of_scan < scanned.size() ? scanned[of_scan].first
                                                        : *successions[of_posted].first;
    seen_.push_back({digest(key),
                     &key,
                     &kNoText,
                     &kNoText,
                     of_run ? Sighting::kRunRemoval : Sighting::kEarlierRemoval,
                     {.removal = &removal_places_[k]}});
  }
  std::sort(seen_.begin(), seen_.end(),
            [](const Sighting& a, const Sighting& b) { return a.rank() < b.rank(); });
}

size_t FeedVersions::Settling::next_transaction(size_t begin) const {
  size_t end = begin + 1;
  while (end < seen_.size() && seen_[end].digest == seen_[begin].digest &&
         *seen_[end].key == *seen_[begin].key)
    ++end;
  return end;
}

// The versions the sightings [begin, end) of one transaction show, with what this run read
// of each; whether this run saw the transaction.
bool FeedVersions::Settling::versions_of(size_t begin, size_t end) {
  versions_.clear();
  bool in_run = false;
  for (size_t i = begin; i < end; ++i) {
    const Sighting& s = seen_[i];
    in_run = in_run || s.in_run();
    if (versions_.empty() || !versions_.back().is(*s.month, *s.id))
      versions_.push_back({s.month, s.id, {}});
    Version& v = versions_.back();
    if (s.kind != Sighting::kStoredRow) {
      const Place p = s.kind == Sighting::kRunRow ? place_of(*s.run) : *s.removal;
      if (!v.run || p.rank() > v.place.rank()) v.place = p;
      v.run = true;
      if (s.kind == Sighting::kRunRow) v.row = s.run;
    } else {
      v.stored = s.stored;
    }
  }
  return in_run;
}

// What this run read of a version tells its place, unless a stored copy came from a newer
// sync than any this run read it in. A stored version of a sync that gave other versions
// too takes its place in that sync from the raw file that holds it.
void FeedVersions::Settling::place_stored_versions() {
  for (auto& v : versions_) {
    if (!v.stored) continue;
    const StoredVersion& s = *v.stored;
    const Place own{s.stamp, s.file, s.month};
    if (v.run && own.sync() <= v.place.sync()) continue;
    v.place = own;
    v.placed = false;
  }
  for (auto& v : versions_) {
    if (v.placed) continue;
    const bool shares_sync = std::any_of(versions_.begin(), versions_.end(), [&v](const auto& o) {
      return &o != &v && o.place.sync() == v.place.sync();
    });
    if (!shares_sync) continue;
    if (auto p = raw_rows_.place_of(*v.stored)) {
      std::tie(v.place.phase, v.place.seq) = *p;
    } else {
      v.place.phase = v.stored->deleted ? kGone : kChangedForm;
    }
  }
}

}  // namespace dkt
