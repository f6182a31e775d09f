// The month document's saved text, made from its records a piece at a time: typed rows written
// as the pretty form writes them, kept records copied as they stand.

#include "processing/feeds/versions.hpp"
#include "processing/json/pretty.hpp"
#include "processing/month/month_records.hpp"
#include "processing/month/record_fields.hpp"
#include "processing/records/raw_rows.hpp"

namespace dkt {

using detail::kRawDepth;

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
