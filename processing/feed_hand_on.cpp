#include <functional>
#include <tuple>

#include "processing/feed_settling.hpp"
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

// The live version takes over what the user set on the version that was live before it: of
// the stored versions, the newest that the program had not set out (or else the newest), the
// live before the deleted. A deletion goes with the fields only when it is the user's.
void FeedVersions::Settling::hand_on(const Version& live) {
  const Version* from = nullptr;
  auto rank = [&live, this](const Version& v) {
    const StoredVersion& s = *v.stored;
    return std::make_tuple(!set_out_by_program(v), v.place.rank(), !s.deleted,
                           live.is(s.month, s.id), std::cref(s.month), std::cref(s.id));
  };
  for (const auto& v : versions_)
    if (v.stored && (!from || rank(v) > rank(*from))) from = &v;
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
// once the bank adds it again.
void FeedVersions::Settling::hand_on_to_removed() {
  const Version* newest = nullptr;
  for (const auto& v : versions_)
    if (!v.removal() && (!newest || v.newer_than(*newest))) newest = &v;
  if (newest && newest->row) hand_on(*newest);
}

}  // namespace dkt
