/*
 * Packs raw statement rows compactly until their month is written. Each packed row starts with a
 * four-byte number in host byte order. For a row object whose members are all texts, that number
 * names its column list in the Shapes registry, and the cells follow. Any other row stores
 * kSavedText followed by its pretty text. The registry is process-wide and has no lock, so a
 * number only means something within the running process that packed it.
 */
#include "processing/records/raw_rows.hpp"

#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"

namespace dkt {

namespace {

// Marks a packed row held as its saved text.
constexpr uint32_t kSavedText = UINT32_MAX;
// Beyond this many column lists (no statement has them) rows keep their saved text.
constexpr size_t kMaxShapes = 4096;

using Columns = std::vector<std::string>;

// The column lists seen in this process, numbered in the order they came. Rows are packed and
// written on one thread.
class Shapes {
 public:
  // The number of the row's column list, or kSavedText when its members are not all texts.
  uint32_t number_of(const Json::object_t& members) {
    for (const auto& [key, value] : members)
      if (!value.is_string()) return kSavedText;
    // A fast path for rows that share the last row's columns, as the rows of one statement do.
    if (last_ < shapes_.size() && same_columns(shapes_[last_], members)) return last_;
    // NUL separators keep ("ab","c") and ("a","bc") apart as index keys.
    std::string joined;
    for (const auto& [key, value] : members) {
      joined += key;
      joined += '\0';
    }
    auto it = index_.find(joined);
    // A found key can still differ when column names themselves hold NUL bytes; such a row keeps
    // its saved text instead of being given the wrong columns.
    if (it != index_.end() && !same_columns(shapes_[it->second], members)) return kSavedText;
    if (it == index_.end()) {
      // The cap bounds the registry; once full, new shapes fall back to saved text while known
      // shapes are still numbered.
      if (shapes_.size() >= kMaxShapes) return kSavedText;
      Columns columns;
      for (const auto& [key, value] : members) columns.push_back(key);
      shapes_.push_back(std::move(columns));
      it = index_.emplace(std::move(joined), static_cast<uint32_t>(shapes_.size() - 1)).first;
    }
    last_ = it->second;
    return last_;
  }

  const Columns& columns(uint32_t number) const { return shapes_[number]; }

 private:
  static bool same_columns(const Columns& columns, const Json::object_t& members) {
    if (columns.size() != members.size()) return false;
    size_t i = 0;
    for (const auto& [key, value] : members)
      if (columns[i++] != key) return false;
    return true;
  }

  // A deque keeps the references columns() hands out valid while later shapes are added.
  std::deque<Columns> shapes_;
  std::unordered_map<std::string, uint32_t> index_;
  // Starting at kSavedText makes the first fast-path check fail, because it is never below
  // shapes_.size().
  uint32_t last_ = kSavedText;
};

Shapes& shapes() {
  static Shapes all;
  return all;
}

void put_u32(std::string& out, uint32_t v) {
  char bytes[4];
  std::memcpy(bytes, &v, 4);
  out.append(bytes, 4);
}

uint32_t take_u32(std::string_view& in) {
  uint32_t v;
  std::memcpy(&v, in.data(), 4);
  in.remove_prefix(4);
  return v;
}

// Each cell: its length in groups of seven bits, low first, then its bytes.
void put_cell(std::string& out, std::string_view cell) {
  size_t n = cell.size();
  while (n >= 0x80) {
    out += static_cast<char>(0x80 | (n & 0x7F));
    n >>= 7;
  }
  out += static_cast<char>(n);
  out += cell;
}

// Expects bytes written by put_cell; it reads length groups until a byte below 0x80, then views
// that many bytes and advances past them.
std::string_view take_cell(std::string_view& in) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) break;
  }
  std::string_view cell = in.substr(0, n);
  in.remove_prefix(n);
  return cell;
}

void indent(std::string& out, int depth) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

// The depth only matters for saved text, which is indented now; packed cells carry no layout, and
// append_raw gets the depth when it writes them.
void pack_raw(std::string& out, const Json& raw, int depth) {
  const uint32_t number =
      raw.is_object() ? shapes().number_of(raw.get_ref<const Json::object_t&>()) : kSavedText;
  put_u32(out, number);
  if (number == kSavedText) {
    append_pretty(out, raw, depth);
    return;
  }
  for (const auto& [key, value] : raw.get_ref<const Json::object_t&>()) {
    put_cell(out, value.get_ref<const std::string&>());
  }
}

// Saved text is copied as it was packed. Packed cells are written back as an object, two spaces
// per level, one member per line, with "{}" for an object with no columns.
void append_raw(std::string& out, std::string_view packed, int depth) {
  const uint32_t number = take_u32(packed);
  if (number == kSavedText) {
    out += packed;
    return;
  }
  const Columns& columns = shapes().columns(number);
  if (columns.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ",\n";
    indent(out, depth + 1);
    append_json_string(out, columns[i]);
    out += ": ";
    append_json_string(out, take_cell(packed));
  }
  out += '\n';
  indent(out, depth);
  out += '}';
}

// Rebuilds the object in column order, or parses the saved text for other rows.
Json unpack_raw(std::string_view packed) {
  const uint32_t number = take_u32(packed);
  if (number == kSavedText) return parse_json(packed);
  Json raw = Json::object();
  for (const std::string& column : shapes().columns(number))
    raw.get_ref<Json::object_t&>().emplace_back(column, std::string(take_cell(packed)));
  return raw;
}

}  // namespace dkt
