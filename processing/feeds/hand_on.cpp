#include <functional>
#include <tuple>

#include "processing/feeds/settling.hpp"
#include "processing/json/parse.hpp"

namespace dkt {

using namespace feed;

namespace {

// Fields present and not null, as a record of them.
Json user_fields_of(const StoredVersion& s) {
  Json fields = Json::object();
  for (size_t k = 0; k < 4; ++k) {
    const std::string& text = s.user_fields[k];
    if (!text.empty() && text != "null") fields[kUserFields[k]] = parse_json(text);
  }
  return fields;
}

}  // namespace

// The version whose user fields go on: of the stored versions, the newest that the program had
// not set out (or else the newest), the live before the deleted.
const FeedVersions::Settling::Version* FeedVersions::Settling::handed_from(
    const Version* live) const {
  const Version* from = nullptr;
  auto rank = [live, this](const Version& v) {
    const StoredVersion& s = *v.stored;
    return std::make_tuple(!set_out_by_program(v), v.place.rank(), !s.deleted,
                           live && live->is(s.month, s.id), std::cref(s.month), std::cref(s.id));
  };
  for (const auto& v : versions_)
    if (v.stored && (!from || rank(v) > rank(*from))) from = &v;
  return from;
}

// The live version takes over what the user set on the version that was live before it. A
// deletion goes with the fields only when it is the user's.
void FeedVersions::Settling::hand_on(const Version& live) {
  const Version* from = handed_from(&live);
  if (!from || live.is(from->stored->month, from->stored->id)) return;
  FeedChanges& c = out_.months[*live.month];
  Json fields = user_fields_of(*from->stored);
  if (deleted_by_user(*from)) {
    c.deleted_by_user.insert(*live.id);
  } else if (from->stored->deleted) {
    fields.erase("deleted");
  }
  c.take_over[*live.id] = std::move(fields);
  if (!live.run) c.stale = true;
}

// A form this run read and removed in the same run takes the user's fields over as though it
// had been live, so that it comes back with them (deleted, when the deletion was the user's)
// once the bank adds it again; a posted form so removed on its first arrival takes over from
// the pending form it names alike.
void FeedVersions::Settling::hand_on_to_removed(const std::string& key, bool stored) {
  const Version* newest = nullptr;
  for (const auto& v : versions_)
    if (!v.removal() && (!newest || v.newer_than(*newest))) newest = &v;
  if (!newest || !newest->row) return;
  hand_on(*newest);
  note_posted_form(key, newest->month, newest->id, stored);
}

// What the user set on a pending form that posted rows of this run name, kept until every
// transaction is settled.
void FeedVersions::Settling::note_pending_form(const std::string& key) {
  auto it = pending_forms_.find(key);
  if (it == pending_forms_.end()) return;
  const Version* from = handed_from(nullptr);
  if (!from) return;
  Handed& h = it->second.emplace(Handed{user_fields_of(*from->stored), deleted_by_user(*from)});
  if (!h.by_user && from->stored->deleted) h.fields.erase("deleted");
}

void FeedVersions::Settling::note_posted_form(const std::string& key, const std::string* month,
                                              const std::string* id, bool stored) {
  if (!posted_forms_.contains(key) && (fetches_.empty() || !key.starts_with("simplefin\n"))) return;
  lives_[key] = {month, id, stored};
}

// A posted form first stored now, live or removed, takes over what the user set on the pending
// form it names; one stored before holds it already, or what the user set on it since. A
// pending form two transactions name goes to neither.
void FeedVersions::Settling::hand_on_to_posted_forms() {
  std::unordered_map<std::string_view, int> naming;
  for (const auto& [key, pending] : posted_forms_)
    if (pending) ++naming[*pending];
  for (const auto& [key, pending] : posted_forms_) {
    const auto live = lives_.find(key);
    if (!pending || live == lives_.end() || live->second.stored || naming[*pending] != 1) continue;
    const auto from = pending_forms_.find(*pending);
    if (from == pending_forms_.end() || !from->second) continue;
    FeedChanges& c = out_.months[*live->second.month];
    if (from->second->by_user) c.deleted_by_user.insert(*live->second.id);
    c.take_over[*live->second.id] = from->second->fields;
  }
}

}  // namespace dkt
