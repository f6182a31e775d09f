// The merge of a run's rows with the month stored before: what a row keeps of the stored record
// it replaces, and the stored records no row replaced, kept as their text where they can be.

#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"
#include "processing/month/month.hpp"
#include "processing/month/month_records.hpp"
#include "processing/month/record_fields.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/threads/digest_table.hpp"

namespace dkt {

using detail::keep_user_fields;
using detail::text_field;
using detail::truthy;

namespace {

// The user fields of a stored record the merge reads, in this order.
enum MergeField { kDeletedField, kCategoryField, kSubcategoryField, kNotesField, kFields };

// A checked string value without escapes: its text between the quotes is its content.
bool plain_string(std::string_view value, std::string_view& content) {
  if (value.size() < 2 || value.front() != '"' || value.find('\\') != std::string_view::npos)
    return false;
  content = value.substr(1, value.size() - 2);
  return true;
}

// The key a stored record merges under, from its id's value text: the id text, another id's
// JSON text, or "" without one. A key that is not in the stored text is made in `made`.
std::string_view merge_key(std::string_view id, std::string& made) {
  std::string_view key;
  if (id.empty() || plain_string(id, key)) return key;
  Json v = parse_json(id);
  made = v.is_string() ? v.get<std::string>() : v.dump();
  return made;
}

// The stored record's user fields over the row when each of them is absent, null, a boolean
// "deleted" or a text without escapes; false, with the row untouched, otherwise.
bool keep_plain_user_fields(PackedRow& row, const std::string_view* fields) {
  auto absent = [](std::string_view v) { return v.empty() || v == "null"; };
  const std::string_view deleted = fields[kDeletedField];
  if (!absent(deleted) && deleted != "true" && deleted != "false") return false;
  std::string_view texts[3];
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view v = fields[kCategoryField + i];
    if (!absent(v) && !plain_string(v, texts[i])) return false;
  }
  if (!absent(deleted)) row.deleted = deleted == "true";
  if (!absent(fields[kCategoryField])) row.set_category(texts[0]);
  if (!absent(fields[kSubcategoryField])) row.set_subcategory(texts[1]);
  if (!absent(fields[kNotesField])) row.set_notes(texts[2]);
  return true;
}

// Stored keys, each numbered in the order it was first added. The keys stay with the caller:
// is(k, key) tells whether number k's key is `key`, asked only when digests agree.
class KeyIndex {
 public:
  // The key's number, and whether it is new.
  template <class Is>
  std::pair<size_t, bool> emplace(std::string_view key, Is is) {
    const uint64_t digest = std::hash<std::string_view>{}(key);
    if (auto known = find(digest, key, is)) return {*known, false};
    digests_.push_back(digest);
    places_.add(digest, [this](size_t k) { return digests_[k]; });
    return {digests_.size() - 1, true};
  }
  template <class Is>
  std::optional<size_t> find(std::string_view key, Is is) const {
    return find(std::hash<std::string_view>{}(key), key, is);
  }

 private:
  template <class Is>
  std::optional<size_t> find(uint64_t digest, std::string_view key, Is is) const {
    return places_.find(digest, [&](size_t k) { return digests_[k] == digest && is(k, key); });
  }

  DigestTable places_;
  std::vector<uint64_t> digests_;
};

// Records of a stored month read between two releases of its pages.
constexpr size_t kReadsBetweenReleases = 1 << 15;

// Document, transactions list: a record's place in the saved text.
constexpr int kRecordDepth = 2;

// The stored record as its text, when the month would write it back unchanged: in the saved
// form, wanting no category, and read by the summary with no fallbacks (plain texts, a number
// amount, a boolean "deleted" or none); none otherwise.
std::optional<KeptRecord> kept_record(std::string_view text) {
  if (text.empty() || text.front() != '{' || !is_pretty_form(text, kRecordDepth))
    return std::nullopt;
  const Json f = parse_json_members(text, {"id", "date", "vendor_raw", "vendor_key", "amount",
                                           "portal", "category", "subcategory", "deleted"});
  auto text_at = [&f](const char* key) -> const std::string* {
    auto it = f.find(key);
    return it != f.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string *id = text_at("id"), *date = text_at("date"), *portal = text_at("portal"),
                    *vendor_key = text_at("vendor_key"), *category = text_at("category");
  // A text, or no value at all; anything else has no plain reading.
  auto plain = [&f](const char* key) {
    auto it = f.find(key);
    return it == f.end() || it->is_null() || it->is_string();
  };
  auto amount = f.find("amount");
  auto deleted = f.find("deleted");
  if (!id || !date || !portal || !vendor_key || !text_at("vendor_raw") || !plain("category") ||
      !plain("subcategory") || amount == f.end() || !amount->is_number() || lost_amount(*amount))
    return std::nullopt;
  if (deleted != f.end() && !deleted->is_boolean()) return std::nullopt;
  const bool is_deleted = deleted != f.end() && deleted->get<bool>();
  if (!is_deleted && (!category || category->empty() || *category == "Uncategorized"))
    return std::nullopt;
  const std::string* subcategory = text_at("subcategory");
  const Transaction defaults;
  std::optional<KeptRecord> kept(std::in_place);
  kept->text = text;
  kept->summary = {*id,
                   *date,
                   amount->get<double>(),
                   *portal,
                   category ? *category : defaults.category,
                   subcategory ? *subcategory : defaults.subcategory,
                   is_deleted};
  kept->vendor_key = *vendor_key;
  return kept;
}

// One stored month and the rows merged into it.
class Merge {
 public:
  Merge(StoredMonth& stored, MergedMonth& result)
      : stored_(stored),
        result_(result),
        items_(stored.records),
        names_(items_.empty() ? 0 : stored.fields.size() / items_.size()) {}

  // Each stored key's slot: the item that holds its record. The reader has picked out the
  // ids; a record a row replaces is read for its user fields, one no row replaces whole.
  // False when nothing is stored.
  bool index_stored() {
    std::string made_key;
    for (size_t i = 0; i < items_.size(); ++i) {
      read_stored();
      auto [slot, added] = at_.emplace(merge_key(stored_.fields[i * names_], made_key), is());
      if (added) {
        slots_.push_back(static_cast<uint32_t>(i));
      } else {
        slots_[slot] = static_cast<uint32_t>(i);
      }
    }
    return !slots_.empty();
  }

  // The rows become the records where they stand: each takes its stored record's user fields
  // and learns its place (its slot, or after the slots in the order rows came), the records no
  // row replaced join at the end, and all move to their places in one permutation. A month is
  // never held twice over.
  void merge(MonthRecords rows) {
    place_.resize(rows.size());
    replaced_.assign(slots_.size(), false);
    result_.first_new = slots_.size();
    for (size_t j = 0; j < rows.size(); ++j) take_stored_fields(rows[j], j);
    result_.records = std::move(rows);
    keep_unreplaced();
    MonthRecords& records = result_.records;
    for (size_t j = 0; j < records.size(); ++j) {
      while (place_[j] != j) {
        const uint32_t k = place_[j];
        std::swap(records[j], records[k]);
        std::swap(place_[j], place_[k]);
      }
    }
  }

 private:
  // Whether number k's key is `key`.
  struct Is {
    Merge* merge;
    bool operator()(size_t k, std::string_view key) const {
      const Merge& m = *merge;
      return merge_key(m.stored_.fields[size_t{m.slots_[k]} * m.names_], merge->other_key_) == key;
    }
  };
  Is is() { return Is{this}; }
  // The stored text is read here and there: its pages go back now and then, so the process
  // never holds the whole file.
  void read_stored() {
    if (++reads_ % kReadsBetweenReleases == 0) stored_.text->release();
  }

  // The j-th row's place, and the user fields of the stored record it replaces.
  void take_stored_fields(MonthRecord& row, size_t j) {
    const std::optional<size_t> found = at_.find(row.row().text(PackedRow::kId), is());
    if (!found) {
      place_[j] = static_cast<uint32_t>(result_.first_new + result_.new_count++);
      return;
    }
    const size_t i = *found;
    const size_t item = slots_[i];
    place_[j] = static_cast<uint32_t>(i);
    replaced_[i] = true;
    read_stored();
    // The reader gave the user fields after each id, or only the ids of a month too large.
    if (names_ == 1)
      fields_ =
          parse_json_member_texts(items_[item], {"deleted", "category", "subcategory", "notes"});
    const std::string_view* user =
        names_ == 1 ? fields_.data() : &stored_.fields[item * names_ + 1];
    if (keep_plain_user_fields(row.row(), user)) return;
    const Json old =
        parse_json_members(items_[item], {"id", "deleted", "category", "subcategory", "notes"});
    row = keep_user_fields(std::move(row), old.is_object() ? old : Json::object());
  }

  // The stored records no row replaced, after the rows.
  void keep_unreplaced() {
    bool any_kept = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (replaced_[i]) continue;
      read_stored();
      place_.push_back(static_cast<uint32_t>(i));
      if (std::optional<KeptRecord> kept = kept_record(items_[slots_[i]])) {
        result_.records.emplace_back(&result_.kept_records.emplace_back(std::move(*kept)));
        any_kept = true;
        continue;
      }
      Json record = parse_json(items_[slots_[i]]);
      if (has_lost_amount(record) && !truthy(record, "deleted"))
        result_.lost_amounts.push_back(text_field(record, "id"));
      result_.records.emplace_back(std::move(record));
    }
    if (any_kept) result_.stored_text = std::move(stored_.text);
  }

  StoredMonth& stored_;
  MergedMonth& result_;
  const std::vector<std::string_view>& items_;
  const size_t names_;
  size_t reads_ = 0;
  std::vector<std::string_view> fields_;
  std::vector<uint32_t> slots_;
  KeyIndex at_;
  std::string other_key_;
  std::vector<uint32_t> place_;
  std::vector<bool> replaced_;
};

}  // namespace

StoredMonth load_for_merge(const std::string& month, size_t fields_up_to) {
  std::error_code ec;
  const auto size = fs::file_size(data_paths().processed / (month + ".json"), ec);
  if (!ec && size > fields_up_to) return load_existing_month(month, {"id"});
  return load_existing_month(month, {"id", "deleted", "category", "subcategory", "notes"});
}

MergedMonth merge_txs_for_month(const std::string& month, MonthRecords rows) {
  return merge_txs_for_month(load_for_merge(month), std::move(rows));
}

MergedMonth merge_txs_for_month(StoredMonth stored, MonthRecords rows) {
  MergedMonth result;
  result.document = std::move(stored.document);
  Json& doc = result.document;
  if (!doc.is_object()) throw TypeError("month document is not an object");
  if (auto it = doc.find("transactions"); it != doc.end() && !it->is_null() && !it->is_array())
    throw TypeError("'transactions' is not a list");
  doc["transactions"] = Json::array();
  Merge merge(stored, result);
  if (!merge.index_stored()) {
    // Nothing stored to merge with: the rows are the month as they came.
    result.new_count = rows.size();
    result.records = std::move(rows);
    return result;
  }
  merge.merge(std::move(rows));
  if (stored.text) stored.text->release();
  return result;
}

}  // namespace dkt
