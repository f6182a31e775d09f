#include "processing/feed_versions.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "processing/data_paths.hpp"
#include "processing/digest_table.hpp"
#include "processing/in_order.hpp"
#include "processing/json/parse.hpp"
#include "processing/json_files.hpp"
#include "processing/loaders/aggregator_files.hpp"

namespace dkt {

namespace {

const char* provider_id_key(std::string_view portal) {
  if (portal == "plaid") return "plaid_transaction_id";
  if (portal == "simplefin") return "simplefin_transaction_id";
  return nullptr;
}

const char* const kReplaced = kFeedReplaced;
const char* const kRemoved = kFeedRemoved;

// The provider's id first, so that what follows the portal tells two transactions apart. A
// SimpleFIN id goes with its account's labels, or with the account's id when the row has it.
std::string make_key(std::string_view portal, std::string_view provider,
                     std::string_view institution, std::string_view account,
                     std::string_view last4) {
  std::string key;
  key.append(portal).append("\n").append(provider);
  if (portal == "simplefin")
    key.append("\n").append(institution).append("\n").append(account).append("\n").append(last4);
  return key;
}
std::string account_key(std::string_view provider, std::string_view account_id) {
  std::string key("simplefin\n");
  key.append(provider).append("\n").append(account_id);
  return key;
}

std::string_view raw_text(const Transaction& t, const char* name) {
  if (!t.raw.is_object()) return {};
  auto it = t.raw.find(name);
  if (it == t.raw.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// The key the row's labels give, as rows without an account id are known by.
std::string labels_key(const Transaction& t) {
  const char* id_key = provider_id_key(t.portal);
  if (!id_key) return "";
  const std::string_view provider = raw_text(t, id_key);
  if (provider.empty()) return "";
  return make_key(t.portal, provider, t.institution_name, t.account, t.account_last4);
}

// The id of a row of the transaction `key` whose fields give `id`, when another one has it.
std::string own_id(std::string_view key, std::string_view id) {
  const size_t cut = key.find('\n');
  return Transaction::derived_id(key.substr(0, cut), id, key.substr(cut + 1));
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

uint64_t digest(std::string_view key) {
  return std::hash<std::string_view>{}(key);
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
  uint8_t out_as = 0;          // why the program set it out: none, kReplaced, kRemoved
  std::string user_fields[4];  // value texts, empty when absent
  // None for other rows, so that the many stay small.
  std::unique_ptr<FeedVersions::SimplefinRow> simplefin;
  bool plaid() const { return key.starts_with("plaid\n"); }
  const char* out() const { return out_as == 1 ? kReplaced : out_as == 2 ? kRemoved : nullptr; }
  bool labels_only() const { return simplefin && simplefin->account.empty(); }
  bool pending_in_account() const {
    return simplefin && simplefin->pending && !simplefin->account.empty();
  }
};

uint8_t out_reason(std::optional<std::string> text) {
  return text == kReplaced ? 1 : text == kRemoved ? 2 : 0;
}

const char* const kUserFields[] = {"deleted", "category", "subcategory", "notes"};

struct StoredMonthVersions {
  std::vector<StoredVersion> versions;
  bool readable = true;
};

// The feed rows of one stored month.
StoredMonthVersions stored_versions(const fs::path& file) {
  StoredMonthVersions found;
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
      const bool simplefin = *portal == "simplefin";
      const auto raw = simplefin ? parse_json_member_texts(
                                       f[3], {id_key, kFeedOut, "simplefin_account_id", "pending"})
                                 : parse_json_member_texts(f[3], {id_key, kFeedOut});
      const auto provider = string_value(raw[0]);
      const auto id = string_value(f[0]);
      if (!provider || provider->empty() || !id) continue;
      StoredVersion& v = found.versions.emplace_back();
      v.out_as = out_reason(string_value(raw[1]));
      if (simplefin) {
        // A SimpleFIN id names a transaction only within its account.
        const auto texts = parse_json_member_texts(
            parsed.items[i], {"institution_name", "account", "account_last4", "date"});
        std::string labels[3];
        for (size_t k = 0; k < 3; ++k) labels[k] = string_value(texts[k]).value_or("");
        auto& sf = *(v.simplefin = std::make_unique<FeedVersions::SimplefinRow>());
        sf.account = string_value(raw[2]).value_or("");
        sf.labels = make_key(*portal, *provider, labels[0], labels[1], labels[2]);
        v.key = sf.account.empty() ? sf.labels : account_key(*provider, sf.account);
        sf.transaction = *provider;
        sf.date = string_value(texts[3]).value_or("");
        sf.pending = raw[3] == "true";
      } else {
        v.key = make_key(*portal, *provider, "", "", "");
      }
      v.digest = digest(v.key);
      v.month = month;
      v.id = *id;
      v.file = string_value(f[2]).value_or("");
      v.stamp = raw_file_stamp(v.file);
      v.deleted = f[4] == "true";
      for (size_t k = 0; k < 4; ++k) v.user_fields[k] = f[kFirstUserField + k];
    }
  } catch (const std::exception&) {
    found.versions.clear();
    found.readable = false;
  }
  return found;
}

// The feed rows of every stored month, the months read on a few threads; the months that
// could not be read are named.
std::vector<StoredVersion> stored_versions(std::vector<std::string>& unreadable) {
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
      [&](size_t i, std::future<StoredMonthVersions>& month) {
        StoredMonthVersions m = month.get();
        if (!m.readable) unreadable.push_back(files[i].stem().string());
        for (auto& v : m.versions) found.push_back(std::move(v));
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

// A version's place in the history: by the stamp of its file, files without one by name and
// before every stamped one; within a sync first forms, changed forms, removals; then by file
// name, month (a sync writes one file of one name for each month) and place in its file.
struct Place {
  std::string_view stamp;
  std::string_view file;
  std::string_view month;
  int phase = 0;
  uint64_t seq = 0;

  std::string_view group() const { return stamp.empty() ? file : std::string_view(); }
  auto sync() const { return std::make_tuple(stamp, group()); }
  auto rank() const { return std::make_tuple(stamp, group(), phase, file, month, seq); }
};

enum Phase { kGone = -1, kFirstForm = 0, kChangedForm = 1, kRemoval = 2 };

// Where the rows of a raw feed file stand in it, read again when a stored version's place in
// its sync is in question.
class RawFileRows {
 public:
  // The phase and place of the stored version in raw/<month>/<file>: kGone when the file no
  // longer holds it, none when there is no such file.
  std::optional<std::pair<int, uint64_t>> place_of(const StoredVersion& s) {
    const fs::path path = data_paths().raw / s.month / s.file;
    auto [at, added] = files_.try_emplace(path.string());
    if (added) at->second = read(path);
    if (!at->second) return std::nullopt;
    std::optional<std::pair<int, uint64_t>> place;
    for (const Row& r : *at->second) {
      if (r.key != s.key || r.id.substr(0, 7) != s.month) continue;
      if (r.id.substr(8) != s.id && own_id(r.labels, r.id.substr(8)) != s.id) continue;
      const std::pair<int, uint64_t> p{r.phase, r.seq};
      if (!place || p > *place) place = p;
    }
    if (!place) place.emplace(kGone, 0);
    return place;
  }

 private:
  struct Row {
    std::string key;
    std::string labels;
    std::string id;  // month, " ", id
    int phase;
    uint64_t seq;
  };
  using Rows = std::optional<std::vector<Row>>;

  static Rows read(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::vector<Row> rows;
    const Sink note = [&rows](Transaction&& t) {
      const std::string key = feed_key(t);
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

  std::unordered_map<std::string, Rows> files_;
};

struct ScannedRemovals {
  std::deque<std::string> names, stamps;  // where places point
  std::vector<std::pair<std::string, Place>> removals;
};

// The files of the raw month folders whose names start and end so, in path order.
std::vector<fs::path> raw_files_named(std::string_view prefix, std::string_view suffix) {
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
  std::sort(files.begin(), files.end());
  return files;
}

// The removal files of the raw folders that this run did not read: removals that earlier runs
// applied to what was stored then.
ScannedRemovals scan_removals(const std::vector<fs::path>& read) {
  ScannedRemovals found;
  std::error_code ec;
  std::vector<fs::path> seen;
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
    const std::string& name = found.names.emplace_back(path.filename().string());
    const std::string& stamp = found.stamps.emplace_back(raw_file_stamp(name));
    for (size_t k = 0; k < ids.size(); ++k)
      found.removals.push_back(
          {make_key("plaid", ids[k], "", "", ""), Place{stamp, name, {}, kRemoval, k}});
  }
  return found;
}

// A SimpleFIN fetch, from the raw files its sync wrote: the window it asked for, the accounts
// it read and the transactions it listed.
struct Fetch {
  std::string stamp;
  std::string name;  // of its first file
  int64_t start = 0, end = 0;
  bool windowed = false;
  bool in_run = false;
  std::unordered_set<std::string> accounts;
  std::unordered_set<std::string> listed;  // account, "\n", transaction
};

// The SimpleFIN files of the raw folders stamped after `since`, as the fetches that wrote
// them, oldest first. A file that cannot be read tells nothing.
std::vector<Fetch> scan_fetches(std::string_view since) {
  std::map<std::string, Fetch> by_stamp;
  const std::vector<fs::path> files = raw_files_named("simplefin_", ".json");
  for (const auto& path : files) {
    const std::string name = path.filename().string();
    const std::string stamp = raw_file_stamp(name);
    if (stamp.empty() || stamp <= since) continue;
    Fetch read;
    try {
      const Json doc = load_json(path);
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
        for (const auto& tx : account.value("transactions", Json::array()))
          read.listed.insert(id + "\n" + tx.at("id").get<std::string>());
      }
    } catch (const std::exception&) {
      continue;
    }
    Fetch& f = by_stamp[stamp];
    if (f.name.empty()) f.stamp = stamp, f.name = name;
    if (read.windowed) f.start = read.start, f.end = read.end, f.windowed = true;
    f.accounts.merge(read.accounts);
    f.listed.merge(read.listed);
  }
  std::vector<Fetch> fetches;
  for (auto& [stamp, f] : by_stamp) fetches.push_back(std::move(f));
  return fetches;
}

// The Unix time a YYYY-MM-DD day begins at, in UTC.
std::optional<int64_t> day_start(std::string_view date) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (date.size() != 10 || std::sscanf(std::string(date).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day day{year{y}, month{m}, std::chrono::day{d}};
  if (!day.ok()) return std::nullopt;
  return duration_cast<seconds>(sys_days{day}.time_since_epoch()).count();
}

}  // namespace

bool feed_portal(std::string_view portal) {
  return provider_id_key(portal) != nullptr;
}

std::string feed_key(const Transaction& t) {
  if (t.portal == "simplefin") {
    const std::string_view account = raw_text(t, "simplefin_account_id");
    const std::string_view provider = raw_text(t, "simplefin_transaction_id");
    if (!account.empty() && !provider.empty()) return account_key(provider, account);
  }
  return labels_key(t);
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

uint32_t FeedVersions::note_row(const Transaction& t, const std::string& month, uint32_t file,
                                uint64_t seq) {
  std::string key = feed_key(t);
  if (key.empty()) return kNone;
  if (files_.size() <= file) files_.resize(file + 1);
  if (files_[file].name.empty()) {
    files_[file].name = t.source_file;
    files_[file].stamp = raw_file_stamp(t.source_file);
  }
  if (t.portal == "plaid") plaid_ = true;
  const uint64_t d = digest(key);
  const auto number = static_cast<uint32_t>(run_.size());
  if (t.portal == "simplefin") {
    const std::string_view account = raw_text(t, "simplefin_account_id");
    if (!account.empty()) {
      const auto pending = t.raw.find("pending");
      simplefin_[number] = {labels_key(t), std::string(account),
                            std::string(raw_text(t, "simplefin_transaction_id")), t.date,
                            pending != t.raw.end() && *pending == true};
    }
  }
  run_.push_back({d, std::move(key), month, t.id, file, t.changed_form, seq});
  return number;
}

void FeedVersions::name_file(const fs::path& path, uint32_t file) {
  if (files_.size() <= file) files_.resize(file + 1);
  files_[file].name = path.filename().string();
  files_[file].stamp = raw_file_stamp(files_[file].name);
}

void FeedVersions::note_removal(const fs::path& path, const std::vector<std::string>& ids,
                                uint32_t file) {
  name_file(path, file);
  removal_paths_.push_back(path);
  plaid_ = true;
  for (size_t k = 0; k < ids.size(); ++k)
    removals_.push_back({make_key("plaid", ids[k], "", "", ""), file, k});
}

void FeedVersions::note_fetch(const fs::path& path, uint32_t file) {
  name_file(path, file);
  fetched_ = true;
}

// One settlement, step by step: gather every version of each transaction, give the ids, order
// the versions, choose the live one of each transaction, mark the others, hand the user's
// fields on.
class FeedVersions::Settling {
 public:
  explicit Settling(const FeedVersions& run) : run_(run) {}

  FeedSettlement settle() {
    gather();
    give_ids(contested_ids());
    order();
    for (size_t begin = 0, end; begin < seen_.size(); begin = end) {
      end = next_transaction(begin);
      settle_transaction(begin, end);
    }
    keep_shared_records();
    return std::move(out_);
  }

 private:
  // A sighting of a version, from this run or stored, or a removal.
  struct Sighting {
    uint64_t digest;
    const std::string* key;
    const std::string* month;
    const std::string* id;
    enum Kind : uint8_t { kRunRow, kStoredRow, kRunRemoval, kEarlierRemoval } kind;
    union {
      const RunVersion* run;
      const StoredVersion* stored;
      const Place* removal;
    };
    bool in_run() const { return kind == kRunRow || kind == kRunRemoval; }
    bool is_removal() const { return kind == kRunRemoval || kind == kEarlierRemoval; }
    auto rank() const { return std::tie(digest, *key, *month, *id); }
  };
  // A version of one transaction with its place in the history: a row, a removal, or the
  // silence of a fetch that no longer lists a pending row.
  struct Version {
    const std::string* month;
    const std::string* id;
    Place place;
    bool run = false;
    bool placed = true;  // false while a stored version's place in its sync is unknown
    const StoredVersion* stored = nullptr;
    const RunVersion* row = nullptr;  // as this run read it
    bool removal() const { return month->empty(); }
    bool is(const std::string& m, const std::string& i) const { return *month == m && *id == i; }
    bool newer_than(const Version& o) const {
      return std::tuple_cat(place.rank(), std::tie(*month, *id)) >
             std::tuple_cat(o.place.rank(), std::tie(*o.month, *o.id));
    }
  };
  static inline const std::string kNoText;

  Place place_of(const RunVersion& r) const {
    const File& f = run_.file(r.file);
    return Place{f.stamp, f.name, r.month, r.changed ? kChangedForm : kFirstForm, r.seq};
  }
  const std::string& id_of(uint32_t i) const {
    if (!out_.ids.empty())
      if (auto it = out_.ids.find(i); it != out_.ids.end()) return it->second;
    return run_.run_[i].id;
  }
  const SimplefinRow* simplefin_row(const RunVersion* r) const {
    if (!r || run_.simplefin_.empty()) return nullptr;
    auto it = run_.simplefin_.find(static_cast<uint32_t>(r - run_.run_.data()));
    return it == run_.simplefin_.end() ? nullptr : &it->second;
  }

  // The stored versions, rows stored without their account's id known by the id the rows of
  // that account and transaction now have; the removals that earlier runs applied, when a
  // removal may reach a row; the SimpleFIN fetches, when a pending row may have gone silent.
  void gather() {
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
    for (const auto& [number, row] : run_.simplefin_)
      if (row.pending) pending_at(run_.file(run_.run_[number].file).stamp);
    bool unmarked_plaid = false;
    for (auto& s : stored_) {
      if (s.labels_only()) {
        auto it = by_labels.find(s.simplefin->labels);
        if (it != by_labels.end()) s.key = *it->second, s.digest = digest(s.key);
      }
      if (s.pending_in_account() && !s.deleted) pending_at(s.stamp);
      unmarked_plaid = unmarked_plaid || (s.deleted && !s.out_as && s.plaid());
    }
    if (run_.plaid_ || unmarked_plaid) scanned_ = scan_removals(run_.removal_paths_);
    if (!pending_since) return;
    fetches_ = scan_fetches(*pending_since);
    for (const File& f : run_.files_)
      if (f.name.starts_with("simplefin_"))
        for (auto& fetch : fetches_) fetch.in_run = fetch.in_run || fetch.stamp == f.stamp;
  }

  // The ids that rows of more than one transaction have: rows of this run, or a row of this
  // run and a stored one.
  std::unordered_set<std::string> contested_ids() const {
    std::unordered_set<std::string> contested = run_.shared_ids_;
    if (stored_.empty()) return contested;
    const auto& rows = run_.run_;
    std::vector<uint64_t> digests;
    digests.reserve(rows.size());
    DigestTable places;
    for (const auto& r : rows) {
      digests.push_back(digest(r.id));
      places.add(digests.back(), [&digests](size_t k) { return digests[k]; });
    }
    for (const auto& s : stored_) {
      const uint64_t d = digest(s.id);
      auto k = places.find(d, [&](size_t k) { return digests[k] == d && rows[k].id == s.id; });
      if (k && (rows[*k].month != s.month || rows[*k].key != s.key)) contested.insert(s.id);
    }
    return contested;
  }

  // Ids that the rows of more than one transaction claim. A stored row keeps its id; among
  // rows of this run, the first in the history does; the others get ids of their own.
  void give_ids(const std::unordered_set<std::string>& contested) {
    if (contested.empty()) return;
    struct Claim {
      uint64_t digest;  // of the id
      const std::string* id;
      const std::string* month;
      const std::string* key;
      uint32_t run;  // kNone for a stored row
      auto rank() const { return std::tie(digest, *id, *month); }
    };
    const auto& rows = run_.run_;
    std::vector<Claim> claims;
    for (uint32_t i = 0; i < rows.size(); ++i)
      if (contested.contains(rows[i].id))
        claims.push_back({digest(rows[i].id), &rows[i].id, &rows[i].month, &rows[i].key, i});
    for (const auto& s : stored_)
      if (contested.contains(s.id))
        claims.push_back({digest(s.id), &s.id, &s.month, &s.key, kNone});
    std::sort(claims.begin(), claims.end(),
              [](const Claim& a, const Claim& b) { return a.rank() < b.rank(); });
    for (size_t begin = 0, end; begin < claims.size(); begin = end) {
      end = begin + 1;
      bool one_key = true;
      while (end < claims.size() && claims[end].rank() == claims[begin].rank()) {
        one_key = one_key && *claims[end].key == *claims[begin].key;
        ++end;
      }
      if (one_key) continue;
      std::vector<const std::string*> holders;  // stored
      const Claim* first = nullptr;
      for (size_t i = begin; i < end; ++i) {
        const Claim& c = claims[i];
        if (c.run == kNone) {
          holders.push_back(c.key);
        } else if (!first || place_of(rows[c.run]).rank() < place_of(rows[first->run]).rank()) {
          first = &c;
        }
      }
      for (size_t i = begin; i < end; ++i) {
        const Claim& c = claims[i];
        if (c.run == kNone) continue;
        const bool holds = holders.empty()
                               ? *c.key == *first->key
                               : std::any_of(holders.begin(), holders.end(),
                                             [&c](const std::string* k) { return *k == *c.key; });
        if (!holds) {
          const SimplefinRow* row = simplefin_row(&rows[c.run]);
          out_.ids[c.run] = own_id(row ? row->labels : *c.key, *c.id);
        }
      }
    }
  }

  // Every sighting, ordered by transaction and version; they sort by the hundred thousand,
  // so they stay small.
  void order() {
    const auto& removals = run_.removals_;
    removal_places_.reserve(removals.size() + scanned_.removals.size());
    for (const auto& r : removals) {
      const File& f = run_.file(r.file);
      removal_places_.push_back({f.stamp, f.name, {}, kRemoval, r.seq});
    }
    for (const auto& removal : scanned_.removals) removal_places_.push_back(removal.second);
    seen_.reserve(run_.run_.size() + stored_.size() + removal_places_.size());
    for (uint32_t i = 0; i < run_.run_.size(); ++i) {
      const RunVersion& r = run_.run_[i];
      seen_.push_back({r.digest, &r.key, &r.month, &id_of(i), Sighting::kRunRow, {.run = &r}});
    }
    for (const auto& s : stored_)
      seen_.push_back({s.digest, &s.key, &s.month, &s.id, Sighting::kStoredRow, {.stored = &s}});
    for (size_t k = 0; k < removal_places_.size(); ++k) {
      const bool of_run = k < removals.size();
      const std::string& key =
          of_run ? removals[k].key : scanned_.removals[k - removals.size()].first;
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

  size_t next_transaction(size_t begin) const {
    size_t end = begin + 1;
    while (end < seen_.size() && seen_[end].digest == seen_[begin].digest &&
           *seen_[end].key == *seen_[begin].key)
      ++end;
    return end;
  }

  void settle_transaction(size_t begin, size_t end) {
    const Sighting& first = seen_[begin];
    if (end - begin == 1 && !may_fall_silent(first)) {
      // One version seen once: nothing to settle, but a row the program set out stays out.
      if (first.is_removal()) return;
      winners_.emplace_back(first.month, first.id);
      if (first.kind == Sighting::kStoredRow && first.stored->out_as)
        out_.months[*first.month].superseded.try_emplace(*first.id, first.stored->out());
      return;
    }
    bool in_run = versions_of(begin, end);
    place_stored_versions();
    size_t newest = 0;
    for (size_t k = 1; k < versions_.size(); ++k)
      if (versions_[k].newer_than(versions_[newest])) newest = k;
    const Fetch* silent = silent_fetch(versions_[newest]);
    if (silent) {
      versions_.push_back({&kNoText, &kNoText, {silent->stamp, silent->name, {}, kRemoval, 0}});
      newest = versions_.size() - 1;
      in_run = in_run || silent->in_run;
    }
    const Version& live = versions_[newest];
    mark_replaced(live, in_run, silent ? kReplaced : kRemoved);
    if (live.removal()) return;
    winners_.emplace_back(live.month, live.id);
    keep_out_or_revive(live);
    if (in_run) hand_on(live);
  }

  bool may_fall_silent(const Sighting& s) const {
    if (fetches_.empty()) return false;
    if (s.kind == Sighting::kStoredRow) return s.stored->pending_in_account();
    const SimplefinRow* row = s.kind == Sighting::kRunRow ? simplefin_row(s.run) : nullptr;
    return row && row->pending;
  }

  // The first fetch after a pending version that read its account, asked for its day and no
  // longer listed it.
  const Fetch* silent_fetch(const Version& v) const {
    if (fetches_.empty() || v.removal()) return nullptr;
    const SimplefinRow* asked = simplefin_row(v.row);
    if (!asked && v.stored && !v.stored->labels_only()) asked = v.stored->simplefin.get();
    if (!asked || !asked->pending) return nullptr;
    const std::optional<int64_t> day = day_start(asked->date);
    if (!day) return nullptr;
    constexpr int64_t kDay = 86'400;
    const std::string listed = asked->account + "\n" + asked->transaction;
    for (const Fetch& f : fetches_) {
      if (f.stamp <= v.place.stamp || !f.windowed || !f.accounts.contains(asked->account)) continue;
      if (*day < f.start || *day + kDay > f.end || f.listed.contains(listed)) continue;
      return &f;
    }
    return nullptr;
  }

  // The versions the sightings [begin, end) of one transaction show, with what this run read
  // of each; whether this run saw the transaction.
  bool versions_of(size_t begin, size_t end) {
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
  void place_stored_versions() {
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

  // Whether a deleted stored version was set out by the program: so marked, or stored by an
  // earlier build while a removal or a stored version of a later sync replaced it. A later
  // version that is deleted with no reason took the user's deletion over from this one.
  bool set_out_by_program(const Version& v) const {
    if (!v.stored || !v.stored->deleted) return false;
    if (v.stored->out_as) return true;
    const Place own{v.stored->stamp, v.stored->file, v.stored->month};
    return std::any_of(versions_.begin(), versions_.end(), [&](const Version& o) {
      const bool replacing = o.removal() || (o.stored && (!o.stored->deleted || o.stored->out_as));
      return &o != &v && replacing && o.place.sync() > own.sync();
    });
  }

  // The versions the live one replaces are marked with the reason. Versions of transactions
  // this run did not see are left as they are; an already deleted one still stays out of
  // reconciliation, and one the user deleted keeps no reason.
  void mark_replaced(const Version& live, bool in_run, const char* removal_reason) {
    const char* reason = live.removal() ? removal_reason : kReplaced;
    for (const auto& v : versions_) {
      if (&v == &live || v.removal()) continue;
      const bool deleted = v.stored && v.stored->deleted;
      if (!in_run && !deleted) continue;
      FeedChanges& c = out_.months[*v.month];
      const char* why = reason;
      if (deleted)
        why = v.stored->out_as ? v.stored->out() : set_out_by_program(v) ? reason : nullptr;
      c.superseded[*v.id] = why;
      if (!deleted && v.stored) c.stale = true;
      losers_.insert(*v.month + "\n" + *v.id);
    }
  }

  // A live version the program had set out is live again once this run reads it newer than
  // what set it out; otherwise it stays out of reconciliation as it is.
  void keep_out_or_revive(const Version& live) {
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
  static bool listed_again(const Version& v) {
    if (!v.stored || !v.stored->pending_in_account()) return false;
    const Place own{v.stored->stamp, v.stored->file, v.stored->month};
    return v.place.sync() > own.sync();
  }

  // The live version takes over what the user set on the version it replaces: the newest
  // stored one, the live before the deleted.
  void hand_on(const Version& live) {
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

  // A record that holds two transactions (an earlier build stored rows that shared every
  // field the id is made of as one) stays live while it is the newest version of one of them.
  void keep_shared_records() {
    if (losers_.empty()) return;
    for (const auto& [month, id] : winners_)
      if (losers_.contains(*month + "\n" + *id)) out_.months[*month].superseded.erase(*id);
  }

  const FeedVersions& run_;
  FeedSettlement out_;
  std::vector<StoredVersion> stored_;
  ScannedRemovals scanned_;
  std::vector<Place> removal_places_;  // of this run's removals, then the scanned ones
  std::vector<Sighting> seen_;
  std::vector<Version> versions_;  // of the transaction being settled
  RawFileRows raw_rows_;
  std::vector<Fetch> fetches_;
  std::unordered_set<std::string> losers_;  // month and id
  std::vector<std::pair<const std::string*, const std::string*>> winners_;
};

FeedSettlement FeedVersions::settle() const {
  return Settling(*this).settle();
}

}  // namespace dkt
