#include "processing/feed_versions.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "processing/data_paths.hpp"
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
  std::string key;
  std::string month;
  std::string id;
  std::string file;
  std::string stamp;
  bool deleted = false;
  Json user_fields = Json::object();  // those present and not null
};

const char* const kUserFields[] = {"deleted", "category", "subcategory", "notes"};

// The feed rows of every stored month; a month that cannot be read has none, and is left to
// the steps that read it for what they need.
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
  for (const fs::path& file : files) {
    try {
      auto mapped = map_json_text(file);
      const std::string_view text = mapped->text();
      if (text.find("_transaction_id\"") == std::string_view::npos) continue;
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
        StoredVersion v;
        v.key = *portal + "\n" + *provider;
        v.month = month;
        v.id = *id;
        v.file = string_value(f[2]).value_or("");
        v.stamp = raw_file_stamp(v.file);
        v.deleted = f[4] == "true";
        for (size_t k = 0; k < 4; ++k) {
          const std::string_view value = f[kFirstUserField + k];
          if (!value.empty() && value != "null") v.user_fields[kUserFields[k]] = parse_json(value);
        }
        found.push_back(std::move(v));
      }
    } catch (const std::exception&) {
      continue;
    }
  }
  return found;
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
  if (t.source_file != last_file_) {
    last_file_ = t.source_file;
    last_stamp_ = raw_file_stamp(t.source_file);
    files_.insert(t.source_file);
  }
  Order order{last_stamp_, 1, seq};
  auto& versions = run_[std::move(key)];
  for (auto& v : versions) {
    if (v.month == month && v.id == t.id) {
      v.order = std::max(v.order, order);
      return;
    }
  }
  versions.push_back({month, t.id, std::move(order)});
}

std::map<std::string, FeedChanges> FeedVersions::settle() const {
  const std::vector<StoredVersion> stored = stored_versions();
  struct Version {
    std::string month;
    std::string id;
    Order order;
    const RunVersion* run = nullptr;
    const StoredVersion* stored = nullptr;
    bool newer_than(const Version& o) const {
      return std::tie(order, month, id) > std::tie(o.order, o.month, o.id);
    }
  };
  std::unordered_map<std::string, std::vector<Version>> by_key;
  auto version = [&by_key](const std::string& key, const std::string& month,
                           const std::string& id) -> Version& {
    auto& list = by_key[key];
    for (auto& v : list)
      if (v.month == month && v.id == id) return v;
    Version& v = list.emplace_back();
    v.month = month;
    v.id = id;
    return v;
  };
  // What this run read of a version tells its place, unless a stored copy came from a newer
  // file than any this run read.
  for (const auto& [key, list] : run_) {
    for (const auto& r : list) {
      Version& v = version(key, r.month, r.id);
      v.run = &r;
      v.order = r.order;
    }
  }
  for (const auto& s : stored) {
    Version& v = version(s.key, s.month, s.id);
    v.stored = &s;
    // A version its file no longer holds (a file of the same name was written again) is older
    // than what the file holds now.
    const bool rewritten = !v.run && files_.contains(s.file);
    const Order own{s.stamp, s.deleted || rewritten ? 0 : 2, 0};
    if (!v.run || own.stamp > v.order.stamp) v.order = own;
  }

  std::map<std::string, FeedChanges> changes;
  std::unordered_set<std::string> winners;  // month and id: live for some transaction
  std::unordered_map<std::string, const Version*> newest;
  for (const auto& [key, list] : by_key) {
    const Version* best = &list.front();
    for (const auto& v : list)
      if (v.newer_than(*best)) best = &v;
    newest[key] = best;
    winners.insert(best->month + "\n" + best->id);
  }
  for (const auto& [key, list] : by_key) {
    const Version& best = *newest[key];
    const bool seen = run_.contains(key);
    for (const auto& v : list) {
      if (&v == &best || winners.contains(v.month + "\n" + v.id)) continue;
      // Versions of transactions this run did not see are left as they are; an already
      // deleted one still stays out of reconciliation.
      if (!seen && !(v.stored && v.stored->deleted)) continue;
      FeedChanges& c = changes[v.month];
      c.superseded.insert(v.id);
      if (v.stored && !v.stored->deleted) c.stale = true;
    }
    if (!seen) continue;
    // The version it replaces: the newest stored one, the live before the deleted.
    const StoredVersion* replaced = nullptr;
    auto rank = [&best](const StoredVersion& s) {
      return std::make_tuple(s.stamp, !s.deleted, s.month == best.month && s.id == best.id,
                             std::cref(s.month), std::cref(s.id));
    };
    for (const auto& v : list)
      if (v.stored && (!replaced || rank(*v.stored) > rank(*replaced))) replaced = v.stored;
    if (!replaced || (replaced->month == best.month && replaced->id == best.id)) continue;
    FeedChanges& c = changes[best.month];
    c.take_over[best.id] = replaced->user_fields;
    if (!best.run) c.stale = true;
  }
  return changes;
}

}  // namespace dkt
