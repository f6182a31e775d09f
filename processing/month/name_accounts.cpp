#include "processing/month/name_accounts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "processing/json/parse.hpp"
#include "processing/loaders/generic_csv.hpp"
#include "processing/month/month.hpp"
#include "processing/records/dates.hpp"
#include "processing/storage/data_paths.hpp"

namespace dkt {

std::string statement_row_key(std::string_view date, double amount, std::string_view text) {
  char cents[40];
  std::snprintf(cents, sizeof cents, "%.2f", amount);
  std::string key(date);
  key += '|';
  key += cents;
  key += '|';
  key += text;
  return key;
}

std::string statement_row_key(const PackedRow& row) {
  const auto texts = row.texts();
  return statement_row_key(texts[PackedRow::kDate], row.amount, texts[PackedRow::kVendorRaw]);
}

namespace {

// A key's day, cents and text, with the day as a count of days.
struct KeyParts {
  int day;
  std::string_view cents;
  std::string_view text;
};

std::optional<KeyParts> key_parts(std::string_view key) {
  const size_t amount = key.find('|');
  const size_t text = amount == std::string_view::npos ? amount : key.find('|', amount + 1);
  if (text == std::string_view::npos) return std::nullopt;
  const std::optional<int64_t> start = day_start(key.substr(0, amount));
  if (!start) return std::nullopt;
  return KeyParts{static_cast<int>(*start / 86'400), key.substr(amount + 1, text - amount - 1),
                  key.substr(text + 1)};
}

// A bank moves a charge's day by up to a week.
constexpr int kMovedDays = 7;

// The days both lists cover.
struct Span {
  int from, to;
  bool holds(const KeyParts& p) const { return p.day >= from && p.day <= to; }
};

// The nearest row of `y` not yet used, among `candidates`, whose day lies at most `days` from
// `row`'s, one of the two within `span`.
std::optional<size_t> nearest_row(const KeyParts& row, const std::vector<size_t>& candidates,
                                  const std::vector<KeyParts>& y, const std::vector<bool>& used,
                                  int days, Span span) {
  std::optional<size_t> nearest;
  for (const size_t j : candidates) {
    const int apart = std::abs(y[j].day - row.day);
    if (used[j] || apart > days || (!span.holds(row) && !span.holds(y[j]))) continue;
    if (!nearest || apart < std::abs(y[*nearest].day - row.day)) nearest = j;
  }
  return nearest;
}

// How many rows two lists share, each row at most once and one of each pair within `span`: a
// row the bank may have changed in one way since, so two of its day, text and amount agree.
// First of one day and text (an amount set right), then of one text and amount within a week
// (a day moved, maybe across the span's edge), then of one day and amount (a merchant's name
// written anew).
size_t shared_rows(const std::vector<KeyParts>& x, const std::vector<KeyParts>& y, Span span) {
  std::vector<bool> x_used(x.size()), y_used(y.size());
  size_t shared = 0;
  using Key = std::function<std::string(const KeyParts&)>;
  auto pass = [&](const Key& key, int days) {
    std::unordered_map<std::string, std::vector<size_t>> left;
    for (size_t j = 0; j < y.size(); ++j)
      if (!y_used[j]) left[key(y[j])].push_back(j);
    for (size_t i = 0; i < x.size(); ++i) {
      if (x_used[i]) continue;
      const auto rows = left.find(key(x[i]));
      if (rows == left.end()) continue;
      if (const auto j = nearest_row(x[i], rows->second, y, y_used, days, span)) {
        x_used[i] = y_used[*j] = true;
        ++shared;
      }
    }
  };
  auto day = [](const KeyParts& p) { return std::to_string(p.day); };
  pass([&](const KeyParts& p) { return day(p) + '|' + std::string(p.text); }, 0);
  pass([](const KeyParts& p) { return std::string(p.cents) + '|' + std::string(p.text); },
       kMovedDays);
  pass([&](const KeyParts& p) { return day(p) + '|' + std::string(p.cents); }, 0);
  return shared;
}

}  // namespace

bool same_statement(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<KeyParts> x, y;
  for (auto [keys, parts] : {std::pair{&a, &x}, std::pair{&b, &y}})
    for (const std::string& key : *keys)
      if (const auto p = key_parts(key)) parts->push_back(*p);
  if (x.empty() || y.empty()) return false;
  auto days = [](const std::vector<KeyParts>& rows) {
    const auto [first, last] =
        std::minmax_element(rows.begin(), rows.end(),
                            [](const KeyParts& p, const KeyParts& q) { return p.day < q.day; });
    return std::pair{first->day, last->day};
  };
  const auto [x_first, x_last] = days(x);
  const auto [y_first, y_last] = days(y);
  const Span span{std::max(x_first, y_first), std::min(x_last, y_last)};
  if (span.from > span.to) return false;
  // Rows a week either side stay, for a charge moved across the span's edge; only those
  // within it count as rows of each.
  size_t x_within = 0, y_within = 0;
  for (auto [rows, within] : {std::pair{&x, &x_within}, std::pair{&y, &y_within}}) {
    std::erase_if(*rows, [&](const KeyParts& p) {
      return p.day < span.from - kMovedDays || p.day > span.to + kMovedDays;
    });
    *within = static_cast<size_t>(std::count_if(rows->begin(), rows->end(),
                                                [&](const KeyParts& p) { return span.holds(p); }));
  }
  const size_t shared = shared_rows(x, y, span);
  // Most of the fewer rows shared: a later download may no longer list a charge.
  return shared > 0 && 2 * shared > std::min(x_within, y_within);
}

namespace {

// A quick look at the month's text, which holds a copy's account only where an account that
// begins with the base and "_" is written.
bool may_hold_copies(const std::string& base, const std::string& month) {
  std::ifstream in(data_paths().processed / (month + ".json"), std::ios::binary);
  if (!in) return false;
  std::string value = Json(base + "_").dump();
  value.pop_back();
  const std::string needle = "\"account\": " + value;
  // A block at a time, the end of each kept for a needle that the next one ends.
  constexpr size_t kBlock = size_t{1} << 20;
  std::string text;
  std::vector<char> block(kBlock);
  while (in.read(block.data(), kBlock) || in.gcount() > 0) {
    text.append(block.data(), static_cast<size_t>(in.gcount()));
    if (::memmem(text.data(), text.size(), needle.data(), needle.size())) return true;
    text.erase(0, text.size() - std::min(text.size(), needle.size()));
  }
  return false;
}

}  // namespace

std::vector<NamedRow> stored_named_rows(const std::string& base, const std::string& month,
                                        bool only_with_copies) {
  std::vector<NamedRow> rows;
  try {
    if (only_with_copies && !may_hold_copies(base, month)) return rows;
    const StoredMonth stored = load_existing_month(
        month, {"portal", "account", "source_file", "date", "amount", "vendor_raw"});
    bool copies = false;
    for (size_t i = 0; i < stored.records.size(); ++i) {
      const std::string_view* f = &stored.fields[i * 6];
      if (f[0] != "\"generic\"") continue;
      const Json account = parse_json(f[1]), source = parse_json(f[2]);
      if (!account.is_string() || !source.is_string()) continue;
      const std::string& name = account.get_ref<const std::string&>();
      const bool copy = name != base && detail::copy_account_of(name, base);
      if ((name != base && !copy) ||
          detail::file_name_account(fs::path(source.get<std::string>())) != base)
        continue;
      const Json date = parse_json(f[3]), amount = parse_json(f[4]), text = parse_json(f[5]);
      if (!date.is_string() || !amount.is_number() || !text.is_string()) continue;
      copies = copies || copy;
      rows.push_back({name, statement_row_key(date.get<std::string>(), amount.get<double>(),
                                              text.get<std::string>())});
    }
    if (only_with_copies && !copies) rows.clear();
  } catch (const std::exception&) {
    rows.clear();
  }
  return rows;
}

void NameAccounts::see(uint32_t file, const fs::path& path, Transaction& row) {
  if (!row.account_from_name) return;
  auto [it, first] = files_.try_emplace(file);
  NamedFile& named = it->second;
  if (first) {
    named.base = detail::file_name_account(path);
    named.own = detail::file_name_account(path, true);
  }
  // The loader names the base account; the row's fields give the id it would have had.
  if (named.own != named.base && row.account == named.base) {
    row.account = named.own;
    row.id = Transaction::make_id(row.portal, row.account, row.date, row.amount, row.vendor_raw);
  }
  if (row.date.size() >= 7 && row.date.compare(0, 7, named.last_month) != 0) {
    named.last_month = row.date.substr(0, 7);
    named.months.insert(named.last_month);
  }
}

namespace {

using Counts = std::map<std::string, size_t>;
using Sources = std::map<std::string, Counts>;

void take_most(Counts& into, const Counts& from) {
  for (const auto& [key, n] : from) into[key] = std::max(into[key], n);
}

std::vector<std::string> listed(const Counts& counts) {
  std::vector<std::string> keys;
  for (const auto& [key, n] : counts) keys.insert(keys.end(), n, key);
  return keys;
}

}  // namespace

std::map<uint32_t, NameMove> NameAccounts::moves(const Keys& keys_of, const Stored& stored) const {
  std::map<std::string, std::vector<uint32_t>> groups;
  for (const auto& [file, named] : files_) groups[named.base].push_back(file);
  std::map<uint32_t, NameMove> moved;
  for (auto& group : groups) {
    const std::string& base = group.first;
    std::vector<uint32_t>& members = group.second;
    std::stable_partition(members.begin(), members.end(),
                          [&](uint32_t f) { return files_.at(f).own == base; });
    // A lone file named as its base needs a look only where a copy's account was stored.
    const bool lone = members.size() == 1 && files_.at(members[0]).own == base;
    std::map<std::string, std::vector<NamedRow>> months;  // stored rows by month
    std::vector<std::pair<std::string, std::vector<std::string>>> decided;
    for (const uint32_t file : members) {
      const NamedFile& named = files_.at(file);
      bool any_stored = false;
      for (const auto& m : named.months) {
        auto [it, fresh] = months.try_emplace(m);
        if (fresh) it->second = stored(base, m, lone);
        any_stored = any_stored || !it->second.empty();
      }
      if (lone && !any_stored) break;
      const std::vector<std::string> keys = keys_of(file);
      auto in_months = [&named](const std::string& key) {
        return named.months.contains(key.substr(0, 7));
      };
      // Each account's rows from the stored months and from each file before this one: a row
      // that several of them hold counts as often as the most of them hold it.
      std::map<std::string, Counts> pools;
      pools[base];
      Sources stored_rows;
      for (const auto& m : named.months)
        for (const auto& row : months[m]) ++stored_rows[row.account][row.key];
      for (auto& [account, counts] : stored_rows) take_most(pools[account], counts);
      for (const auto& [account, earlier] : decided) {
        Counts counts;
        for (const auto& key : earlier)
          if (in_months(key)) ++counts[key];
        take_most(pools[account], counts);
      }
      std::optional<std::string> joined;
      if (same_statement(keys, listed(pools[base]))) joined = base;
      for (auto it = pools.begin(); !joined && it != pools.end(); ++it)
        if (it->first != base && same_statement(keys, listed(it->second))) joined = it->first;
      const std::string account = joined.value_or(named.own);
      NameMove move{account, {}};
      // A file that is the statement of two accounts of its name tells that they are one: the
      // rows the other account holds already stay there, so none counts twice.
      for (auto& [other, counts] : pools) {
        if (!joined || other == account || !same_statement(keys, listed(counts))) continue;
        Counts left = counts;
        for (const auto& key : keys)
          if (auto it = left.find(key); it != left.end() && it->second > 0) {
            --it->second;
            ++move.held_elsewhere[key];
          }
      }
      if (account != named.own || !move.held_elsewhere.empty()) moved[file] = std::move(move);
      decided.emplace_back(account, keys);
    }
  }
  return moved;
}

void move_routed_rows(RoutedRows rows, uint32_t file, const NameMove& move, RowStore& store) {
  const std::string& account = move.account;
  std::map<std::string, size_t> held = move.held_elsewhere;
  MonthRecords& records = rows.records;
  std::vector<uint32_t>& files = rows.files;
  std::vector<uint32_t>& versions = rows.versions;
  std::unordered_map<std::string, size_t> at;
  for (size_t k = 0; k < records.size(); ++k)
    if (files[k] != file) at.emplace(records[k].row().text(PackedRow::kId), k);
  std::unordered_set<std::string> own;
  std::vector<bool> gone(records.size(), false);
  auto put = [&](size_t to, size_t from) {
    versions[to] = versions[from];
    files[to] = files[from];
  };
  for (size_t k = 0; k < records.size(); ++k) {
    if (files[k] != file) continue;
    if (auto it = held.find(statement_row_key(records[k].row())); it != held.end() && it->second) {
      --it->second;
      gone[k] = true;
      continue;
    }
    Transaction t = records[k].row().unpacked();
    t.account = account;
    const std::string id = Transaction::make_id(t.portal, account, t.date, t.amount, t.vendor_raw);
    t.id = id;
    for (int n = 2; own.contains(t.id); ++n)
      t.id = Transaction::derived_id(t.portal, id, "#" + std::to_string(n));
    own.insert(t.id);
    const auto other = at.find(t.id);
    MonthRecord moved = typed_record(std::move(t), store);
    if (other == at.end() || gone[other->second]) {
      records[k] = std::move(moved);
      continue;
    }
    const size_t held = other->second;
    const size_t first = std::min(k, held), second = std::max(k, held);
    if (files[held] < file) {
      records[first] = std::move(moved);
      put(first, k);
    } else if (first != held) {
      records[first] = std::move(records[held]);
      put(first, held);
    }
    gone[second] = true;
    other->second = first;
  }
  size_t kept = 0;
  for (size_t k = 0; k < records.size(); ++k) {
    if (gone[k]) continue;
    if (kept != k) {
      records[kept] = std::move(records[k]);
      put(kept, k);
    }
    ++kept;
  }
  records.resize(kept);
  versions.resize(kept);
  files.resize(kept);
}

}  // namespace dkt
