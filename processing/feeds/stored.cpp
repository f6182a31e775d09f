/*
 * Reads the feed rows of every stored month file under the processed folder into StoredVersions.
 * For each transaction it extracts only the named members, as raw value texts, then scans the raw
 * record for the provider id, the out reason, the user mark and the members specific to the
 * portal. Keys are built the same way the run builds them, so stored and run versions of one
 * transaction compare equal. A month that fails to parse gives no versions and is named
 * unreadable.
 */
#include <algorithm>
#include <optional>

#include "processing/feeds/settling.hpp"
#include "processing/json/parse.hpp"
#include "processing/loaders/aggregator_files.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/json_files.hpp"
#include "processing/threads/in_order.hpp"

namespace dkt::feed {

namespace {

// Accepts only stems of the form dddd-dd, such as the names of month files.
bool month_file_stem(std::string_view s) {
  return s.size() == 7 && s[4] == '-' && digits(s.substr(0, 4)) && digits(s.substr(5));
}

// A member's value text as a string; none for any other value.
std::optional<std::string> string_value(std::string_view text) {
  // Texts are raw JSON. A quoted text with no backslash is its inner characters; a text with
  // escapes goes through the parser. A number, null or object gives none.
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  if (text.find('\\') == std::string_view::npos)
    return std::string(text.substr(1, text.size() - 2));
  Json v = parse_json(text);
  return v.get<std::string>();
}

// 1 and 2 are the out_as codes that StoredVersion::out maps back to the reason strings.
uint8_t out_reason(std::optional<std::string> text) {
  return text == kReplaced ? 1 : text == kRemoved ? 2 : 0;
}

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
    // A month whose text contains no member ending in "_transaction_id" holds no feed rows. It is
    // returned empty without parsing and still counts as readable.
    if (text.find("_transaction_id\"") == std::string_view::npos) return found;
    const auto parsed = parse_json_deferring(
        text, "transactions",
        {"id", "portal", "source_file", "raw", "deleted", "category", "subcategory", "notes"});
    // The fields are flat, kNames per item, in the order of the names above, so kNames must equal
    // that count. The user fields start at "deleted", in the order of kUserFields.
    constexpr size_t kNames = 8, kFirstUserField = 4;
    const std::string month = file.stem().string();
    for (size_t i = 0; i < parsed.items.size(); ++i) {
      const std::string_view* f = &parsed.fields[i * kNames];
      const auto portal = string_value(f[1]);
      const char* id_key = portal ? provider_id_key(*portal) : nullptr;
      // Rows of other portals, and rows without a raw record, are skipped.
      if (!id_key || f[3].empty()) continue;
      const bool simplefin = *portal == "simplefin";
      const auto raw =
          simplefin
              ? parse_json_member_texts(
                    f[3], {id_key, kFeedOut, kUserDeleted, "simplefin_account_id", "pending"})
              : parse_json_member_texts(f[3], {id_key, kFeedOut, kUserDeleted, kPlaidPendingId});
      const auto provider = string_value(raw[0]);
      const auto id = string_value(f[0]);
      if (!provider || provider->empty() || !id) continue;
      StoredVersion& v = found.versions.emplace_back();
      v.out_as = out_reason(string_value(raw[1]));
      // The mark is tested as the literal text true, so any other value counts as not deleted by
      // the user.
      v.user_deleted = raw[2] == "true";
      if (simplefin) {
        // A SimpleFIN id names a transaction only within its account.
        const auto texts = parse_json_member_texts(
            parsed.items[i],
            {"institution_name", "account", "account_last4", "date", "amount", "vendor_key"});
        std::string labels[3];
        for (size_t k = 0; k < 3; ++k) labels[k] = string_value(texts[k]).value_or("");
        auto& sf = *(v.simplefin = std::make_unique<FeedVersions::SimplefinRow>());
        sf.account = string_value(raw[3]).value_or("");
        sf.labels = make_key(*portal, *provider, labels[0], labels[1], labels[2]);
        // The same choice feed_key makes: the account key when the account id is stored, else the
        // labels key.
        v.key = sf.account.empty() ? sf.labels : account_key(*provider, sf.account);
        sf.transaction = *provider;
        sf.date = string_value(texts[3]).value_or("");
        sf.pending = raw[4] == "true";
        sf.vendor = string_value(texts[5]).value_or("");
        // The amount stays 0 when it is absent or not a number.
        if (!texts[4].empty())
          if (const Json a = parse_json(texts[4]); a.is_number()) sf.amount = a.get<double>();
      } else {
        v.key = make_key(*portal, *provider, "", "", "");
        // A posted row replaces a pending form only when it names a pending id different from its
        // own.
        if (auto pending = string_value(raw[3]);
            pending && !pending->empty() && pending != provider)
          v.replaces = std::make_unique<std::string>(make_key(*portal, *pending, "", "", ""));
      }
      v.digest = digest(v.key);
      v.month = month;
      v.id = *id;
      v.file = string_value(f[2]).value_or("");
      v.stamp = raw_file_stamp(v.file);
      v.deleted = f[4] == "true";
      // The user fields keep their raw JSON texts and are not decoded.
      for (size_t k = 0; k < 4; ++k) v.user_fields[k] = f[kFirstUserField + k];
    }
  } catch (const std::exception&) {
    // A failure anywhere in the month drops the versions already read, so a month counts whole or
    // not at all.
    found.versions.clear();
    found.readable = false;
  }
  return found;
}

}  // namespace

std::vector<StoredVersion> stored_versions(std::vector<std::string>& unreadable) {
  std::vector<StoredVersion> found;
  const fs::path& processed = data_paths().processed;
  std::error_code ec;
  // A missing processed folder gives no versions and names no month unreadable.
  if (!fs::is_directory(processed, ec)) return found;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(processed, ec)) {
    const fs::path& p = e.path();
    if (p.extension() == ".json" && month_file_stem(p.stem().string())) files.push_back(p);
  }
  std::sort(files.begin(), files.end());
  // Each month is read by its own job. The second callback receives each month's future with its
  // index, so an unreadable month is named by the stem of files[i].
  in_order(
      files.size(), job_threads(), [&files](size_t i) { return stored_versions(files[i]); },
      [&](size_t i, std::future<StoredMonthVersions>& month) {
        StoredMonthVersions m = month.get();
        if (!m.readable) unreadable.push_back(files[i].stem().string());
        for (auto& v : m.versions) found.push_back(std::move(v));
      });
  return found;
}

}  // namespace dkt::feed
