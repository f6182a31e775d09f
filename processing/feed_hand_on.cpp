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

// The live version takes over what the user set on the version it replaces: the newest
// stored one, the live before the deleted.
void FeedVersions::Settling::hand_on(const Version& live) {
  const StoredVersion* replaced = nullptr;
  auto rank = [&live](const StoredVersion& s) {
    return std::make_tuple(std::cref(s.stamp), !s.deleted, live.is(s.month, s.id),
                           std::cref(s.month), std::cref(s.id));
  };
  const Version* from = nullptr;
  for (const auto& v : versions_)
    if (v.stored && (!replaced || rank(*v.stored) > rank(*replaced)))
      replaced = v.stored, from = &v;
  if (!replaced || live.is(replaced->month, replaced->id)) return;
  FeedChanges& c = out_.months[*live.month];
  Json fields = user_fields_of(*replaced);
  if (set_out_by_program(*from)) fields.erase("deleted");
  c.take_over[*live.id] = std::move(fields);
  if (!live.run) c.stale = true;
}

}  // namespace dkt
