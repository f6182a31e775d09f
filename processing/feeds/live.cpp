#include <algorithm>

#include "processing/feeds/pending.hpp"
#include "processing/feeds/settling.hpp"

namespace dkt {

using namespace feed;

void FeedVersions::Settling::settle_transaction(size_t begin, size_t end) {
  const Sighting& first = seen_[begin];
  if (end - begin == 1 && !may_fall_silent(first)) {
    // One version seen once: nothing to settle, but a row the program set out stays out.
    if (first.is_removal()) return;
    winners_.emplace_back(first.month, first.id);
    note_posted_form(*first.key, first.month, first.id, first.kind == Sighting::kStoredRow);
    if (first.kind == Sighting::kStoredRow && first.stored->out_as)
      out_.months[*first.month].superseded.try_emplace(*first.id, first.stored->out());
    return;
  }
  bool in_run = versions_of(begin, end);
  place_stored_versions();
  if (!pending_forms_.empty()) note_pending_form(*first.key);
  size_t newest = 0;
  for (size_t k = 1; k < versions_.size(); ++k)
    if (versions_[k].newer_than(versions_[newest])) newest = k;
  const Fetch* silent = silent_fetch(versions_[newest]);
  if (silent) {
    find_posted_form(*silent, versions_[newest], *first.key);
    versions_.push_back({&kNoText, &kNoText, {silent->stamp, silent->name, {}, kRemoval, 0}});
    newest = versions_.size() - 1;
    in_run = in_run || silent->in_run;
  }
  const Version& live = versions_[newest];
  mark_replaced(live, in_run, silent ? kReplaced : kRemoved);
  const bool stored = std::any_of(versions_.begin(), versions_.end(),
                                  [](const Version& v) { return v.stored != nullptr; });
  if (live.removal()) {
    if (in_run) hand_on_to_removed(*first.key, stored);
    return;
  }
  winners_.emplace_back(live.month, live.id);
  note_posted_form(*first.key, live.month, live.id, stored);
  keep_out_or_revive(live);
  if (in_run) hand_on(live);
}

bool FeedVersions::Settling::may_fall_silent(const Sighting& s) const {
  if (fetches_.empty()) return false;
  if (s.kind == Sighting::kStoredRow) return s.stored->pending_in_account();
  const SimplefinRow* row = s.kind == Sighting::kRunRow ? simplefin_row(s.run) : nullptr;
  return row && row->pending;
}

// A fetch after a pending version that read its account, asked for its day and the days
// before it its posted form may carry, and no longer listed it: one this run read when there
// is one, else the first.
const Fetch* FeedVersions::Settling::silent_fetch(const Version& v) const {
  if (fetches_.empty() || v.removal()) return nullptr;
  const SimplefinRow* asked = simplefin_row(v.row);
  if (!asked && v.stored && !v.stored->labels_only()) asked = v.stored->simplefin.get();
  if (!asked || !asked->pending) return nullptr;
  const std::optional<int64_t> day = day_start(asked->date);
  if (!day) return nullptr;
  constexpr int64_t kDay = 86'400;
  const std::string listed = asked->account + "\n" + asked->transaction;
  const Fetch* first = nullptr;
  for (const Fetch& f : fetches_) {
    if (f.stamp <= v.place.stamp || !f.windowed || !f.accounts.contains(asked->account)) continue;
    if (*day - kPostedDaysBefore * kDay < f.start || *day + kDay > f.end) continue;
    if (f.listed.contains(listed)) continue;
    // One of this run sets it out even where the first one's import never ran.
    if (f.in_run) return &f;
    if (!first) first = &f;
  }
  return first;
}

// Whether a deleted stored version was set out by the program: so marked, or, with neither
// mark, stored by an earlier build while a removal or a stored version of a later sync
// replaced it. A later version that is deleted with no reason took the user's deletion over
// from this one.
bool FeedVersions::Settling::set_out_by_program(const Version& v) const {
  if (!v.stored || !v.stored->deleted) return false;
  if (v.stored->out_as) return true;
  if (v.stored->user_deleted) return false;
  const Place own{v.stored->stamp, v.stored->file, v.stored->month};
  return std::any_of(versions_.begin(), versions_.end(), [&](const Version& o) {
    const bool replacing = o.removal() || (o.stored && (!o.stored->deleted || o.stored->out_as));
    return &o != &v && replacing && o.place.sync() > own.sync();
  });
}

// Whether a deleted stored version's deletion is the user's: so marked, or not the program's.
// A version can be both, the user's deletion set out by the program.
bool FeedVersions::Settling::deleted_by_user(const Version& v) const {
  return v.stored && v.stored->deleted && (v.stored->user_deleted || !set_out_by_program(v));
}

// The versions the live one replaces are marked with the reason, one already set out keeping
// its own, and one the user deleted stays the user's deletion beside it. Versions of
// transactions this run did not see are left as they are, but an already deleted one still
// stays out of reconciliation.
void FeedVersions::Settling::mark_replaced(const Version& live, bool in_run,
                                           const char* removal_reason) {
  const char* reason = live.removal() ? removal_reason : kReplaced;
  for (const auto& v : versions_) {
    if (&v == &live || v.removal()) continue;
    const bool deleted = v.stored && v.stored->deleted;
    if (!in_run && !deleted) continue;
    FeedChanges& c = out_.months[*v.month];
    const bool by_user = deleted && deleted_by_user(v);
    c.superseded[*v.id] = deleted && v.stored->out_as ? v.stored->out()
                          : in_run || !by_user        ? reason
                                                      : nullptr;
    if (in_run && by_user) c.deleted_by_user.insert(*v.id);
    // A stored version set out now, or whose marks this run writes, changes its month.
    if (in_run && v.stored && (!deleted || !v.stored->out_as || by_user != v.stored->user_deleted))
      c.stale = true;
    losers_.insert(*v.month + "\n" + *v.id);
  }
}

// A live version the program had set out is live again once this run reads it newer than
// what set it out; otherwise it stays out of reconciliation as it is. One the user deleted
// stays deleted either way.
void FeedVersions::Settling::keep_out_or_revive(const Version& live) {
  if (deleted_by_user(live)) out_.months[*live.month].deleted_by_user.insert(*live.id);
  if (!set_out_by_program(live)) return;
  FeedChanges& c = out_.months[*live.month];
  if (live.run && (versions_.size() > 1 || listed_again(live))) {
    c.revived.insert(*live.id);
  } else {
    c.superseded.try_emplace(*live.id, live.stored->out());
  }
}

// A pending SimpleFIN row that a fetch no longer listed, listed again by a newer fetch of
// this run: the bridge lost sight of it for a while.
bool FeedVersions::Settling::listed_again(const Version& v) {
  if (!v.stored || !v.stored->pending_in_account()) return false;
  const Place own{v.stored->stamp, v.stored->file, v.stored->month};
  return v.place.sync() > own.sync();
}

// A record that holds two transactions (an earlier build stored rows that shared every
// field the id is made of as one) stays live while it is the newest version of one of them.
void FeedVersions::Settling::keep_shared_records() {
  if (losers_.empty()) return;
  for (const auto& [month, id] : winners_)
    if (losers_.contains(*month + "\n" + *id)) out_.months[*month].superseded.erase(*id);
}

}  // namespace dkt
