#include "processing/feed_versions.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "processing/data_paths.hpp"
#include "processing/in_order.hpp"
#include "processing/json/parse.hpp"
#include "processing/json_files.hpp"

namespace dkt {

namespace {

const char* provider_id_key(std::string_view portal) {
  if (portal == "plaid") return "plaid_transaction_id";
  if (portal == "simplefin") return "simplefin_transaction_id";
  return nullptr;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool month_file_stem(std::string_view s) {
  return s.size() == 7 && s[4] == '-' && digits(s.substr(0, 4)) && digits(s.substr(5));
}

// A member's value text as a string; none for any other value.
std::optional<std::string> string_value(std::string_view text) {
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  if (text.find('\\') == std::string_view::npos)
    return std::string(text.substr(1, text.size() - 2));
  Json v = parse_json(text);
  return v.get<std::string>();
}

// A stored version of a feed transaction, as its month holds it.
struct StoredVersion {
  uint64_t digest;  // of the key
  std::string key;
  std::string month;
  std::string id;
  std::string file;
  std::string stamp;
  bool deleted = false;
  std::string user_fields[4];  // value texts, empty when absent
};

const char* const kUserFields[] = {"deleted", "category", "subcategory", "notes"};

uint64_t digest(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// The feed rows of one stored month; a month that cannot be read has none, and is left to
// the steps that read it for what they need.
std::vector<StoredVersion> stored_versions(const fs::path& file) {
  std::vector<StoredVersion> found;
  try {
    auto mapped = map_json_text(file);
    const std::string_view text = mapped->text();
    if (text.find("_transaction_id\"") == std::string_view::npos) return found;
    const auto parsed = parse_json_deferring(
        text, "transactions",
        {"id", "portal", "source_file", "raw", "deleted", "category", "subcategory", "notes"});
    constexpr size_t kNames = 8, kFirstUserField = 4;
    const std::string month = file.stem().string();
    for (size_t i = 0; i < parsed.items.size(); ++i) {
      const std::string_view* f = &parsed.fields[i * kNames];
      const auto portal = string_value(f[1]);
      const char* id_key = portal ? provider_id_key(*portal) : nullptr;
      if (!id_key || f[3].empty()) continue;
      const auto provider = string_value(parse_json_member_texts(f[3], {id_key})[0]);
      const auto id = string_value(f[0]);
      if (!provider || provider->empty() || !id) continue;
      StoredVersion& v = found.emplace_back();
      v.key = *portal + "\n" + *provider;
      v.digest = digest(v.key);
      v.month = month;
      v.id = *id;
      v.file = string_value(f[2]).value_or("");
      v.stamp = raw_file_stamp(v.file);
      v.deleted = f[4] == "true";
      for (size_t k = 0; k < 4; ++k) v.user_fields[k] = f[kFirstUserField + k];
    }
  } catch (const std::exception&) {
    found.clear();
  }
  return found;
}

// The feed rows of every stored month, the months read on a few threads.
std::vector<StoredVersion> stored_versions() {
  std::vector<StoredVersion> found;
  const fs::path& processed = data_paths().processed;
  std::error_code ec;
  if (!fs::is_directory(processed, ec)) return found;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(processed, ec)) {
    const fs::path& p = e.path();
    if (p.extension() == ".json" && month_file_stem(p.stem().string())) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  in_order(
      files.size(), job_threads(), [&files](size_t i) { return stored_versions(files[i]); },
      [&found](size_t, std::future<std::vector<StoredVersion>>& month) {
        for (auto& v : month.get()) found.push_back(std::move(v));
      });
  return found;
}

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

bool feed_portal(std::string_view portal) {
  return provider_id_key(portal) != nullptr;
}

std::string feed_key(std::string_view portal, const Json& raw) {
  const char* id_key = provider_id_key(portal);
  if (!id_key || !raw.is_object()) return "";
  auto it = raw.find(id_key);
  if (it == raw.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "";
  return std::string(portal) + "\n" + it->get<std::string>();
}

std::string raw_file_stamp(std::string_view name) {
  if (!name.starts_with("plaid_") && !name.starts_with("simplefin_")) return "";
  for (std::string_view ext : {".removed.json", ".json"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      break;
    }
  }
  // A second file of the same second is written with "-2", "-3", ... after its stamp.
  std::string count;
  if (size_t dash = name.rfind('-'); dash != std::string_view::npos) {
    const std::string_view n = name.substr(dash + 1);
    if (!n.empty() && n.size() <= 6 && digits(n) && dash > 17 && name[dash - 7] == 'T') {
      count = "-" + std::string(6 - n.size(), '0') + std::string(n);
      name = name.substr(0, dash);
    }
  }
  constexpr size_t kStamp = 17;  // 2025-03-14T093015
  if (name.size() <= kStamp || name[name.size() - kStamp - 1] != '_') return "";
  const std::string_view s = name.substr(name.size() - kStamp);
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || !digits(s.substr(0, 4)) ||
      !digits(s.substr(5, 2)) || !digits(s.substr(8, 2)) || !digits(s.substr(11)))
    return "";
  return std::string(s) + count;
}

void FeedVersions::note_row(const Transaction& t, const std::string& month, uint64_t seq) {
  std::string key = feed_key(t.portal, t.raw);
  if (key.empty()) return;
  if (t.source_file != last_file_ || stamps_.empty()) {
    last_file_ = t.source_file;
    stamps_.push_back(raw_file_stamp(t.source_file));
    files_.insert(t.source_file);
  }
  const uint64_t d = digest(key);
  run_.push_back({d, std::move(key), month, t.id, {stamps_.back(), 1, seq}});
}

std::map<std::string, FeedChanges> FeedVersions::settle() const {
  const std::vector<StoredVersion> stored = stored_versions();
  // Every sighting of a version, from this run or stored, ordered by transaction and version.
  struct Sighting {
    uint64_t digest;
    const std::string* key;
    const std::string* month;
    const std::string* id;
    const RunVersion* run = nullptr;
    const StoredVersion* stored = nullptr;
    auto rank() const { return std::tie(digest, *key, *month, *id); }
  };
  std::vector<Sighting> seen;
  seen.reserve(run_.size() + stored.size());
  for (const auto& r : run_) seen.push_back({r.digest, &r.key, &r.month, &r.id, &r, nullptr});
  for (const auto& s : stored) seen.push_back({s.digest, &s.key, &s.month, &s.id, nullptr, &s});
  std::sort(seen.begin(), seen.end(),
            [](const Sighting& a, const Sighting& b) { return a.rank() < b.rank(); });

  struct Version {
    const std::string* month;
    const std::string* id;
    Order order;
    bool run = false;
    const StoredVersion* stored = nullptr;
    bool is(const std::string& m, const std::string& i) const { return *month == m && *id == i; }
    bool newer_than(const Version& o) const {
      return std::tie(order, *month, *id) > std::tie(o.order, *o.month, *o.id);
    }
  };
  std::map<std::string, FeedChanges> changes;
  std::unordered_set<std::string> losers;  // month and id
  std::vector<std::pair<const std::string*, const std::string*>> winners;
  std::vector<Version> versions;
  for (size_t begin = 0, end; begin < seen.size(); begin = end) {
    const std::string& key = *seen[begin].key;
    end = begin + 1;
    while (end < seen.size() && seen[end].digest == seen[begin].digest && *seen[end].key == key)
      ++end;
    // One version seen once: nothing to settle.
    if (end - begin == 1) {
      winners.emplace_back(seen[begin].month, seen[begin].id);
      continue;
    }
    versions.clear();
    bool in_run = false;
    for (size_t i = begin; i < end; ++i) {
      const Sighting& s = seen[i];
      if (versions.empty() || !versions.back().is(*s.month, *s.id))
        versions.push_back({s.month, s.id, {}});
      Version& v = versions.back();
      if (s.run) {
        v.order = v.run ? std::max(v.order, s.run->order) : s.run->order;
        v.run = in_run = true;
      } else {
        v.stored = s.stored;
      }
    }
    // What this run read of a version tells its place, unless a stored copy came from a newer
    // file than any this run read. A version its file no longer holds (a file of that name
    // was written again) is older than what the file holds now.
    for (auto& v : versions) {
      if (!v.stored) continue;
      const StoredVersion& s = *v.stored;
      const bool rewritten = !v.run && files_.contains(s.file);
      const Order own{s.stamp, s.deleted || rewritten ? 0 : 2, 0};
      if (!v.run || own.stamp > v.order.stamp) v.order = own;
    }
    const Version* best = &versions.front();
    for (const auto& v : versions)
      if (v.newer_than(*best)) best = &v;
    winners.emplace_back(best->month, best->id);
    for (const auto& v : versions) {
      if (&v == best) continue;
      // Versions of transactions this run did not see are left as they are; an already
      // deleted one still stays out of reconciliation.
      if (!in_run && !(v.stored && v.stored->deleted)) continue;
      FeedChanges& c = changes[*v.month];
      c.superseded.insert(*v.id);
      if (v.stored && !v.stored->deleted) c.stale = true;
      losers.insert(*v.month + "\n" + *v.id);
    }
    if (!in_run) continue;
    // The version it replaces: the newest stored one, the live before the deleted.
    const StoredVersion* replaced = nullptr;
    auto rank = [best](const StoredVersion& s) {
      return std::make_tuple(std::cref(s.stamp), !s.deleted, best->is(s.month, s.id),
                             std::cref(s.month), std::cref(s.id));
    };
    for (const auto& v : versions)
      if (v.stored && (!replaced || rank(*v.stored) > rank(*replaced))) replaced = v.stored;
    if (!replaced || best->is(replaced->month, replaced->id)) continue;
    FeedChanges& c = changes[*best->month];
    c.take_over[*best->id] = user_fields_of(*replaced);
    if (!best->run) c.stale = true;
  }
  // A record that holds two transactions (their rows shared every field the id is made of)
  // stays live while it is the newest version of one of them.
  if (!losers.empty()) {
    for (const auto& [month, id] : winners) {
      if (losers.contains(*month + "\n" + *id)) changes[*month].superseded.erase(*id);
    }
  }
  return changes;
}

}  // namespace dkt
