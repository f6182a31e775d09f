/*
 * Gives each operation on a month record one branch per form it can take: a typed row whose texts
 * are packed into a RowStore, a kept record answered from its saved text and ready summary, or a
 * stored JSON document. Read-only views answer from whatever form the record has. Changes work on
 * a typed row's fields where they can, and otherwise go through as_document, which turns a typed
 * or kept record into a document for good. Kept records skip that step only when their saved text
 * already shows the mark being asked for.
 */
#include "processing/month/month_records.hpp"

#include "processing/feeds/versions.hpp"
#include "processing/json/parse.hpp"
#include "processing/month/record_fields.hpp"
#include "processing/records/raw_rows.hpp"
#include "processing/records/transaction.hpp"

namespace dkt {

using detail::text_field;
using detail::truthy;

namespace detail {

// Absent or null stored fields leave the row's own values. A non-boolean "deleted" or a non-text
// category, subcategory or notes cannot live in a packed row, so the row is unpacked into a
// document and takes those values unchanged. Otherwise the packed row is kept and its fields are
// set in place.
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

}  // namespace detail

using detail::keep_user_fields;
using detail::kRawDepth;

const std::string PackedRow::kNone;
const UserTexts PackedRow::kNoUserTexts;

uint64_t PackedRow::digest(std::string_view id) {
  return std::hash<std::string_view>{}(id);
}

// A packed row: the end of each text, then the texts one after another.
std::string_view PackedRow::Texts::operator[](Text t) const {
  // Reads the i-th end from the header with memcpy, since the packed bytes need not be aligned for
  // a uint32_t. For example, with texts "ab" then "c" the ends are 2 and 3, so text 1 begins at 2
  // and is 1 byte long, counted from past the header.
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
  // Both buffers are thread_local and cleared before use, so repeated packing on one thread reuses
  // their storage.
  thread_local std::string packed, raw;
  raw.clear();
  pack_raw(raw, row.raw, kRawDepth);
  const std::string* texts[kTextCount] = {&row.id,           &row.date,   &row.vendor_raw,
                                          &row.vendor_key,   &row.portal, &row.account,
                                          &row.source_file,  &raw,        &row.institution_name,
                                          &row.account_last4};
  // The header starts zeroed, and each end is written once its text has been appended. Ends are
  // measured from the start of the text area, not from the start of the buffer.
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
  // Code 0 means no reason, 2 means removed, and 1 means replaced.
  return feed_out == 1 ? kFeedReplaced : feed_out == 2 ? kFeedRemoved : nullptr;
}

void PackedRow::set_feed_out(const char* why) {
  // Any non-null reason other than kFeedRemoved is stored as 1 and reads back as kFeedReplaced.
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
  // Both marks go into raw only when raw is an object, so a row with another raw value loses them
  // when unpacked.
  if (feed_out && t.raw.is_object()) t.raw[kFeedOut] = feed_out_text();
  if (user_deleted && t.raw.is_object()) t.raw[kUserDeleted] = true;
  t.institution_name = s[kInstitutionName];
  t.account_last4 = s[kAccountLast4];
  return t;
}

MonthRecord typed_record(Transaction&& row, RowStore& store) {
  return MonthRecord(PackedRow(std::move(row), store));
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
  // The typed check comes first: once converted, a record is a document, so the kept branch cannot
  // also run on it.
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
  // Any other record, including a kept one without this exact reason in its text, becomes a
  // document before it is marked.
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
  // Clears the deleted flag, the feed reason and the user's mark together. Kept records have no
  // shortcut here and are always parsed.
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
  // The search looks for the mark exactly as the saved form spaces it, so text written any other
  // way is parsed and marked again.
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
    // May turn the row into a document, as keep_user_fields does for unusual values.
    r = keep_user_fields(std::move(r), fields);
    return;
  }
  if (r.kept()) r = MonthRecord(parse_json(r.kept()->text));
  if (!r.stored().is_object()) return;
  for (const char* key : {"deleted", "category", "subcategory", "notes"}) {
    auto it = fields.find(key);
    // Non-null values are copied whatever their type. A kept record is parsed first, and a
    // document that is not an object is left as it is.
    if (it != fields.end() && !it->is_null()) r.stored()[key] = *it;
  }
}

std::string record_vendor_key(const MonthRecord& r) {
  if (r.kept()) return r.kept()->vendor_key;
  return r.typed() ? r.row().vendor_key() : text_field(r.stored(), "vendor_key");
}

bool wants_category(const MonthRecord& r) {
  // Only records that want no category are kept, so a kept record never asks for one.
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
  // A kept record is parsed before the entry's category is checked. It therefore leaves its kept
  // form even when the entry then changes nothing.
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
  // A typed row gives every field except raw.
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
  // A kept or stored record gives only the identifying fields and the amount. Its category,
  // subcategory and notes keep the Transaction defaults, and a non-number amount keeps the default
  // too.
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
  // A stored document goes through ledger_entry, which throws on a record missing a required field
  // or with a bad amount.
  if (!r.typed()) return ledger_entry(r.stored());
  const PackedRow& row = r.row();
  const PackedRow::Texts s = row.texts();
  // A typed row's entry keeps the default totalled = true.
  return {std::string(s[PackedRow::kId]),
          std::string(s[PackedRow::kDate]),
          row.amount,
          std::string(s[PackedRow::kPortal]),
          row.category(),
          row.subcategory(),
          row.deleted};
}

}  // namespace dkt
