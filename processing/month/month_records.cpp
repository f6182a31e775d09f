#include "processing/month/month_records.hpp"

#include <cstring>
#include <functional>
#include <optional>
#include <unordered_map>

#include "processing/errors.hpp"
#include "processing/feeds/versions.hpp"
#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"
#include "processing/month/month.hpp"
#include "processing/records/raw_rows.hpp"
#include "processing/records/transaction.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/threads/digest_table.hpp"

namespace dkt {

namespace {

std::string text_field(const Json& t, const char* key) {
  auto it = t.find(key);
  return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

// The stored record's user fields over the row. Fields of the usual types stay typed; any
// other value turns the record into a document that carries it as it is.
MonthRecord keep_user_fields(MonthRecord&& row, const Json& old) {
  MonthRecord r;
  bool usual = true;
  auto field = [&](const char* key) -> const Json* {
    auto it = old.find(key);
    return it == old.end() || it->is_null() ? nullptr : &*it;
  };
  const Json* deleted = field("deleted");
  const Json* texts[] = {field("category"), field("subcategory"), field("notes")};
  if (deleted && !deleted->is_boolean()) usual = false;
  for (const Json* t : texts)
    if (t && !t->is_string()) usual = false;
  if (!usual) {
    Json stored = row.row().unpacked().to_json();
    for (const char* key : {"deleted", "category", "subcategory", "notes"})
      if (const Json* v = field(key)) stored[key] = *v;
    return MonthRecord(std::move(stored));
  }
  r = std::move(row);
  if (deleted) r.row().deleted = deleted->get<bool>();
  if (texts[0]) r.row().set_category(texts[0]->get_ref<const std::string&>());
  if (texts[1]) r.row().set_subcategory(texts[1]->get_ref<const std::string&>());
  if (texts[2]) r.row().set_notes(texts[2]->get_ref<const std::string&>());
  return r;
}

bool truthy(const Json& t, const char* key) {
  auto it = t.find(key);
  if (it == t.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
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

// Document, transactions list, record: the raw row's place in the saved text.
constexpr int kRawDepth = 3;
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

}  // namespace

const std::string PackedRow::kNone;
const UserTexts PackedRow::kNoUserTexts;

uint64_t PackedRow::digest(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

// A packed row: the end of each text, then the texts one after another.
std::string_view PackedRow::Texts::operator[](Text t) const {
  auto end = [this](size_t i) {
    uint32_t e;
    std::memcpy(&e, packed_.data() + i * sizeof e, sizeof e);
    return e;
  };
  const size_t begin = t == 0 ? 0 : end(t - 1);
  return packed_.substr(kTextCount * sizeof(uint32_t) + begin, end(t) - begin);
}

PackedRow::PackedRow(Transaction&& row, RowStore& store)
    : amount(row.amount),
      deleted(row.deleted),
      store_(&store),
      id_digest_(digest(row.id)),
      vendor_key_(store.intern(row.vendor_key)),
      user_(store.intern(UserTexts{row.category, row.subcategory, row.notes})) {
  thread_local std::string packed, raw;
  raw.clear();
  pack_raw(raw, row.raw, kRawDepth);
  const std::string* texts[kTextCount] = {&row.id,           &row.date,   &row.vendor_raw,
                                          &row.vendor_key,   &row.portal, &row.account,
                                          &row.source_file,  &raw,        &row.institution_name,
                                          &row.account_last4};
  packed.assign(kTextCount * sizeof(uint32_t), '\0');
  for (size_t i = 0; i < kTextCount; ++i) {
    packed += *texts[i];
    const uint32_t end = static_cast<uint32_t>(packed.size() - kTextCount * sizeof(uint32_t));
    std::memcpy(packed.data() + i * sizeof end, &end, sizeof end);
  }
  size_ = static_cast<uint32_t>(packed.size());
  at_ = store.add(packed);
}

const char* PackedRow::feed_out_text() const {
  return feed_out == 1 ? kFeedReplaced : feed_out == 2 ? kFeedRemoved : nullptr;
}

void PackedRow::set_feed_out(const char* why) {
  feed_out = why == nullptr ? 0 : std::string_view(why) == kFeedRemoved ? 2 : 1;
}

Transaction PackedRow::unpacked() const {
  const Texts s = texts();
  Transaction t;
  t.id = s[kId];
  t.date = s[kDate];
  t.vendor_raw = s[kVendorRaw];
  t.vendor_key = s[kVendorKey];
  t.amount = amount;
  t.portal = s[kPortal];
  t.account = s[kAccount];
  t.category = category();
  t.subcategory = subcategory();
  t.notes = notes();
  t.deleted = deleted;
  t.source_file = s[kSourceFile];
  t.raw = unpack_raw(s[kRaw]);
  if (feed_out && t.raw.is_object()) t.raw[kFeedOut] = feed_out_text();
  if (user_deleted && t.raw.is_object()) t.raw[kUserDeleted] = true;
  t.institution_name = s[kInstitutionName];
  t.account_last4 = s[kAccountLast4];
  return t;
}

MonthRecord typed_record(Transaction&& row, RowStore& store) {
  return MonthRecord(PackedRow(std::move(row), store));
}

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

  // Each stored key's slot: the item that holds its record. The reader has picked out the
  // ids; a record a row replaces is read for its user fields, one no row replaces whole.
  const auto& items = stored.records;
  // The stored text is read here and there below: its pages go back now and then, so the
  // process never holds the whole file.
  size_t reads = 0;
  auto read_stored = [&reads, &stored] {
    if (++reads % kReadsBetweenReleases == 0) stored.text->release();
  };
  // The reader gave the user fields after each id, or only the ids of a month too large.
  const size_t names = items.empty() ? 0 : stored.fields.size() / items.size();
  std::vector<std::string_view> fields;
  std::vector<uint32_t> slots;
  KeyIndex at;
  std::string made_key, other_key;
  const auto is = [&](size_t k, std::string_view key) {
    return merge_key(stored.fields[size_t{slots[k]} * names], other_key) == key;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    read_stored();
    auto [slot, added] = at.emplace(merge_key(stored.fields[i * names], made_key), is);
    if (added) {
      slots.push_back(static_cast<uint32_t>(i));
    } else {
      slots[slot] = static_cast<uint32_t>(i);
    }
  }
  auto& records = result.records;
  if (slots.empty()) {
    // Nothing stored to merge with: the rows are the month as they came.
    result.new_count = rows.size();
    records = std::move(rows);
    return result;
  }
  // The rows become the records where they stand: each takes its stored record's user fields
  // and learns its place (its slot, or after the slots in the order rows came), the records no
  // row replaced join at the end, and all move to their places in one permutation. A month is
  // never held twice over.
  std::vector<uint32_t> place(rows.size());
  std::vector<bool> replaced(slots.size(), false);
  result.first_new = slots.size();
  for (size_t j = 0; j < rows.size(); ++j) {
    MonthRecord& row = rows[j];
    const std::optional<size_t> found = at.find(row.row().text(PackedRow::kId), is);
    if (!found) {
      place[j] = static_cast<uint32_t>(result.first_new + result.new_count++);
      continue;
    }
    const size_t i = *found;
    const size_t item = slots[i];
    place[j] = static_cast<uint32_t>(i);
    replaced[i] = true;
    read_stored();
    if (names == 1)
      fields =
          parse_json_member_texts(items[item], {"deleted", "category", "subcategory", "notes"});
    const std::string_view* user = names == 1 ? fields.data() : &stored.fields[item * names + 1];
    if (keep_plain_user_fields(row.row(), user)) continue;
    const Json old =
        parse_json_members(items[item], {"id", "deleted", "category", "subcategory", "notes"});
    row = keep_user_fields(std::move(row), old.is_object() ? old : Json::object());
  }
  records = std::move(rows);
  bool any_kept = false;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (replaced[i]) continue;
    read_stored();
    place.push_back(static_cast<uint32_t>(i));
    if (std::optional<KeptRecord> kept = kept_record(items[slots[i]])) {
      records.emplace_back(&result.kept_records.emplace_back(std::move(*kept)));
      any_kept = true;
      continue;
    }
    Json record = parse_json(items[slots[i]]);
    if (has_lost_amount(record) && !truthy(record, "deleted"))
      result.lost_amounts.push_back(text_field(record, "id"));
    records.emplace_back(std::move(record));
  }
  for (size_t j = 0; j < records.size(); ++j) {
    while (place[j] != j) {
      const uint32_t k = place[j];
      std::swap(records[j], records[k]);
      std::swap(place[j], place[k]);
    }
  }
  if (any_kept) result.stored_text = std::move(stored.text);
  if (stored.text) stored.text->release();
  return result;
}

std::string record_id(const MonthRecord& r) {
  if (r.kept()) return r.kept()->summary.id;
  return r.typed() ? std::string(r.row().text(PackedRow::kId)) : text_field(r.stored(), "id");
}

bool deleted_feed_record(const MonthRecord& r) {
  if (r.kept()) return r.kept()->summary.deleted && feed_portal(r.kept()->summary.portal);
  if (r.typed()) return r.row().deleted && feed_portal(r.row().text(PackedRow::kPortal));
  return truthy(r.stored(), "deleted") && feed_portal(text_field(r.stored(), "portal"));
}

// The record as a document, to change what its typed or kept form cannot hold.
Json& as_document(MonthRecord& r) {
  if (r.typed()) r = MonthRecord(r.row().unpacked().to_json());
  if (r.kept()) r = MonthRecord(parse_json(r.kept()->text));
  return r.stored();
}

void mark_out(MonthRecord& r, const char* why) {
  if (r.typed()) {
    r.row().deleted = true;
    r.row().set_feed_out(why);
    return;
  }
  // A kept record that already holds its reason stays as it was saved.
  if (r.kept() && r.kept()->summary.deleted &&
      r.kept()->text.find("\"" + std::string(kFeedOut) + "\": \"" + why + "\"") !=
          std::string_view::npos)
    return;
  Json& t = as_document(r);
  if (!t.is_object()) return;
  t["deleted"] = true;
  if (auto raw = t.find("raw"); raw != t.end() && raw->is_object()) {
    (*raw)[kFeedOut] = why;
    // The user's mark follows, as a typed row writes the two.
    if (auto user = raw->find(kUserDeleted); user != raw->end()) {
      Json mark = std::move(*user);
      raw->erase(kUserDeleted);
      (*raw)[kUserDeleted] = std::move(mark);
    }
  }
}

void bring_back(MonthRecord& r) {
  if (r.typed()) {
    r.row().deleted = false;
    r.row().set_feed_out(nullptr);
    r.row().user_deleted = false;
    return;
  }
  Json& t = as_document(r);
  if (!t.is_object()) return;
  t["deleted"] = false;
  if (auto raw = t.find("raw"); raw != t.end() && raw->is_object()) {
    raw->erase(kFeedOut);
    raw->erase(kUserDeleted);
  }
}

void mark_user_deleted(MonthRecord& r) {
  if (r.typed()) {
    r.row().deleted = true;
    r.row().user_deleted = true;
    return;
  }
  if (r.kept() && r.kept()->summary.deleted &&
      r.kept()->text.find("\"" + std::string(kUserDeleted) + "\": true") != std::string_view::npos)
    return;
  Json& t = as_document(r);
  if (!t.is_object()) return;
  t["deleted"] = true;
  if (auto raw = t.find("raw"); raw != t.end() && raw->is_object()) (*raw)[kUserDeleted] = true;
}

void take_user_fields(MonthRecord& r, const Json& fields) {
  if (r.typed()) {
    r = keep_user_fields(std::move(r), fields);
    return;
  }
  if (r.kept()) r = MonthRecord(parse_json(r.kept()->text));
  if (!r.stored().is_object()) return;
  for (const char* key : {"deleted", "category", "subcategory", "notes"}) {
    auto it = fields.find(key);
    if (it != fields.end() && !it->is_null()) r.stored()[key] = *it;
  }
}

std::string record_vendor_key(const MonthRecord& r) {
  if (r.kept()) return r.kept()->vendor_key;
  return r.typed() ? r.row().vendor_key() : text_field(r.stored(), "vendor_key");
}

bool wants_category(const MonthRecord& r) {
  if (r.kept()) return false;  // only such records are kept
  if (r.typed())
    return !r.row().deleted &&
           (r.row().category().empty() || r.row().category() == "Uncategorized");
  const Json& t = r.stored();
  // A lost amount's record stays as it was stored.
  if (!t.is_object() || truthy(t, "deleted") || has_lost_amount(t)) return false;
  auto it = t.find("category");
  if (it == t.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto& c = it->get_ref<const std::string&>();
  return c.empty() || c == "Uncategorized";
}

void apply_cache_entry(MonthRecord& r, const Json& entry) {
  if (!entry.is_object()) return;
  if (r.kept()) r = MonthRecord(parse_json(r.kept()->text));
  auto cat = entry.find("category");
  if (cat == entry.end() || !cat->is_string()) return;
  auto sub = entry.find("subcategory");
  const bool has_sub = sub != entry.end() && sub->is_string();
  if (r.typed()) {
    r.row().set_categories(cat->get_ref<const std::string&>(),
                           has_sub ? sub->get_ref<const std::string&>() : "Needs Review");
    return;
  }
  r.stored()["category"] = *cat;
  r.stored()["subcategory"] = has_sub ? *sub : Json("Needs Review");
}

Transaction categorizer_view(const MonthRecord& r) {
  Transaction t;
  if (r.typed()) {
    const PackedRow& row = r.row();
    const PackedRow::Texts s = row.texts();
    t.id = s[PackedRow::kId];
    t.date = s[PackedRow::kDate];
    t.vendor_raw = s[PackedRow::kVendorRaw];
    t.vendor_key = s[PackedRow::kVendorKey];
    t.amount = row.amount;
    t.portal = s[PackedRow::kPortal];
    t.account = s[PackedRow::kAccount];
    t.category = row.category();
    t.subcategory = row.subcategory();
    t.notes = row.notes();
    t.deleted = row.deleted;
    t.source_file = s[PackedRow::kSourceFile];
    t.institution_name = s[PackedRow::kInstitutionName];
    t.account_last4 = s[PackedRow::kAccountLast4];
    return t;
  }
  const Json parsed = r.kept() ? parse_json(r.kept()->text) : Json();
  const Json& s = r.kept() ? parsed : r.stored();
  t.id = text_field(s, "id");
  t.date = text_field(s, "date");
  t.vendor_raw = text_field(s, "vendor_raw");
  t.vendor_key = text_field(s, "vendor_key");
  if (auto a = s.find("amount"); a != s.end() && a->is_number()) t.amount = a->get<double>();
  t.portal = text_field(s, "portal");
  t.account = text_field(s, "account");
  return t;
}

LedgerEntry summary_view(const MonthRecord& r) {
  if (r.kept()) return r.kept()->summary;
  if (!r.typed()) return ledger_entry(r.stored());
  const PackedRow& row = r.row();
  const PackedRow::Texts s = row.texts();
  return {std::string(s[PackedRow::kId]),
          std::string(s[PackedRow::kDate]),
          row.amount,
          std::string(s[PackedRow::kPortal]),
          row.category(),
          row.subcategory(),
          row.deleted};
}

namespace {

void pad(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Adds a member, its value as JSON text, at the end of the object just written at `depth`, as
// the pretty form writes it; nothing when what was written is no object.
void append_last_member(std::string& out, const char* name, std::string_view value, int depth) {
  if (out.empty() || out.back() != '}') return;
  std::string member;
  pad(member, depth + 1);
  append_json_string(member, name);
  member += ": ";
  member += value;
  if (out.ends_with("{}")) {
    std::string inside = "\n" + member + "\n";
    pad(inside, depth);
    out.insert(out.size() - 1, inside);
    return;
  }
  out.insert(out.rfind('\n'), ",\n" + member);
}

void append_row(std::string& out, const PackedRow& row, int depth) {
  bool first = true;
  auto key = [&](const char* name) {
    out += first ? "{\n" : ",\n";
    first = false;
    pad(out, depth + 1);
    out += '"';
    out += name;
    out += "\": ";
  };
  auto text = [&](const char* name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  };
  using T = PackedRow;
  const T::Texts s = row.texts();
  text("id", s[T::kId]);
  text("date", s[T::kDate]);
  text("vendor_raw", s[T::kVendorRaw]);
  text("vendor_key", s[T::kVendorKey]);
  key("amount");
  append_float(out, row.amount);
  text("portal", s[T::kPortal]);
  text("account", s[T::kAccount]);
  text("category", row.category());
  text("subcategory", row.subcategory());
  text("notes", row.notes());
  key("deleted");
  out += row.deleted ? "true" : "false";
  text("source_file", s[T::kSourceFile]);
  key("raw");
  append_raw(out, s[T::kRaw], kRawDepth);
  if (const char* why = row.feed_out_text()) {
    std::string value;
    append_json_string(value, why);
    append_last_member(out, kFeedOut, value, kRawDepth);
  }
  if (row.user_deleted) append_last_member(out, kUserDeleted, "true", kRawDepth);
  text("institution_name", s[T::kInstitutionName]);
  text("account_last4", s[T::kAccountLast4]);
  out += '\n';
  pad(out, depth);
  out += '}';
}

// Texts are handed on once they reach this size, so a month of any size is written through
// one buffer.
constexpr size_t kPiece = 1 << 20;

void append_records(std::string& out, const MonthRecords& records, int depth,
                    const std::function<void(std::string_view)>& put) {
  if (records.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ",\n";
    pad(out, depth + 1);
    if (records[i].typed()) {
      append_row(out, records[i].row(), depth + 1);
    } else if (records[i].kept()) {
      out += records[i].kept()->text;
    } else {
      append_pretty(out, records[i].stored(), depth + 1);
    }
    if (out.size() >= kPiece) {
      put(out);
      out.clear();
    }
  }
  out += '\n';
  pad(out, depth);
  out += ']';
}

}  // namespace

void write_month_text(const Json& document, const MonthRecords& records,
                      const std::function<void(std::string_view)>& put) {
  std::string out;
  out.reserve(kPiece + (kPiece >> 2));
  const auto& members = document.get_ref<const Json::object_t&>();
  out += "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ",\n";
    first = false;
    pad(out, 1);
    append_json_string(out, key);
    out += ": ";
    if (key == "transactions") {
      append_records(out, records, 1, put);
    } else {
      append_pretty(out, value, 1);
    }
  }
  out += "\n}";
  put(out);
}

std::string month_text(const Json& document, const MonthRecords& records) {
  std::string text;
  write_month_text(document, records, [&text](std::string_view piece) { text += piece; });
  return text;
}

}  // namespace dkt
