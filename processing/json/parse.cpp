/*
 * Reads JSON text into an ordered document with its own recursive-descent parser, which reports
 * each error by line, column and code-point position. A Parser walks the text with one cursor,
 * `pos_`: `value` looks at the next byte and hands off to `object`, `array`, `string`, `number` or
 * a literal, and each of these only checks syntax when given a null target. An error throws
 * JSONCutShort when the text ended inside a token, and JSONDecodeError otherwise. The deferring
 * entry point leaves the items of one top-level array member as slices of the text, with chosen
 * member texts per item, instead of building them.
 */
#include "processing/json/parse.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "processing/errors.hpp"
#include "processing/json/depth.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

namespace {

using Json = nlohmann::ordered_json;

// Whether none of eight bytes ends a run of plain string text: no quote, no backslash and no
// control character (the usual bit tricks on one 64-bit word).
bool plain8(const char* p) {
  // The caller must leave at least eight readable bytes at `p`; the memcpy reads them as one word,
  // whatever their alignment.
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // The high bit of a byte is set when the byte is below 0x20 with its own high bit clear, so
  // UTF-8 bytes of 0x80 and up never count as control characters.
  const std::uint64_t control = (w - 0x20 * ones) & ~w & highs;
  return (has_zero(w ^ ('"' * ones)) | has_zero(w ^ ('\\' * ones)) | control) == 0;
}

// One parse over one text. `defer_` names the top-level member whose array items are kept as text,
// and `fields_` names the keys to pick out of objects.
class Parser {
 public:
  explicit Parser(std::string_view s, const std::string_view* defer = nullptr,
                  std::initializer_list<std::string_view> fields = {})
      : s_(s), defer_(defer), fields_(fields) {}

  // The whole text must be a single value, with only whitespace around it. For example, "1 2"
  // fails with "Extra data" at the 2.
  Json document() {
    skip_ws();
    Json v;
    value(0, &v);
    skip_ws();
    if (pos_ != s_.size()) fail("Extra data", pos_);
    return v;
  }

  // Each of these two moves its vector out, so it yields the slices once, after `document` has
  // run.
  std::vector<std::string_view> take_deferred() { return std::move(deferred_); }
  std::vector<std::string_view> take_fields() { return std::move(field_values_); }

  // `found` holds one view per entry of `fields_`, and an absent key leaves its view empty. A text
  // that doesn't start with an object yields all-empty views, while a malformed object still
  // throws.
  std::vector<std::string_view> member_texts() {
    std::vector<std::string_view> found(fields_.size());
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '{') object(1, nullptr, found.data());
    return found;
  }

  // Steps over the colon without checking it and stops at the first byte after a value that is not
  // a comma, so the text must already be valid JSON. Values of unwanted keys are only stepped
  // through.
  Json members(std::initializer_list<std::string_view> keys) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '{') return Json();
    Json out = Json::object();
    auto& list = *out.get_ptr<Json::object_t*>();
    ++pos_;
    std::string key;
    while (true) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return out;  // "}" of an empty object
      key.clear();
      string(&key);
      skip_ws();
      ++pos_;  // :
      skip_ws();
      bool wanted = std::find(keys.begin(), keys.end(), key) != keys.end();
      value(1, wanted ? slot(list, std::move(key)) : nullptr);
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ',') return out;
      ++pos_;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what, size_t at) const {
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < at && i < s_.size(); ++i)
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    size_t col = text::cp_count(s_.substr(line_start, at - line_start)) + 1;
    size_t ch = text::cp_count(s_.substr(0, at));
    const std::string message = what + ": line " + std::to_string(line) + " column " +
                                std::to_string(col) + " (char " + std::to_string(ch) + ")";
    // The error type depends on where the cursor stopped, not on `at`.
    if (pos_ >= s_.size() || ran_out_) throw JSONCutShort(message);
    throw JSONDecodeError(message);
  }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) {
      // When the text ends partway through the word, as with a final "tr", the later "Expecting
      // value" becomes JSONCutShort.
      if (word.starts_with(s_.substr(pos_))) ran_out_ = true;
      return false;
    }
    pos_ += word.size();
    return true;
  }

  // Reads one value into `*out`, or only checks it when `out` is null.
  void value(int depth, Json* out) {
    // The top value sits at depth 0, so a text of 514 nested arrays fails when it reaches the
    // innermost one.
    if (depth > kMaxJsonDepth) fail("Maximum nesting depth exceeded", pos_);
    if (pos_ >= s_.size()) fail("Expecting value", pos_);
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(depth, out);
      case '[':
        return array(depth, out);
      case '"':
        if (!out) return string(nullptr);
        *out = Json::value_t::string;
        // The string is built straight into the document's own string, so it is not copied
        // afterwards.
        return string(out->get_ptr<std::string*>());
      case 't':
        if (literal("true")) return set(out, Json(true));
        break;
      case 'f':
        if (literal("false")) return set(out, Json(false));
        break;
      case 'n':
        if (literal("null")) return set(out, Json(nullptr));
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    }
    fail("Expecting value", pos_);
  }

  static void set(Json* out, Json v) {
    if (out) *out = std::move(v);
  }

  // The value of a member, in place: a repeated key keeps its first slot.
  Json* slot(Json::object_t& members, std::string&& key) {
    // A later value of a repeated key replaces the earlier one, in the earlier key's place:
    // {"a":1,"b":2,"a":3} reads as a:3, b:2.
    for (auto& member : members)
      if (member.first == key) return &member.second;
    members.emplace_back(std::move(key), nullptr);
    return &members.back().second;
  }

  // With `found`, the object is only checked, and the value text of each of `fields_` it
  // holds lands in its place there (the last, when a key repeats).
  void object(int depth, Json* out, std::string_view* found = nullptr) {
    Json::object_t* members = nullptr;
    if (out) {
      *out = Json::object();
      members = out->get_ptr<Json::object_t*>();
    }
    std::string key;
    sequence('}', [&] {
      if (pos_ >= s_.size() || s_[pos_] != '"')
        fail("Expecting property name enclosed in double quotes", pos_);
      key.clear();
      string(&key);
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      // The slice runs from the first byte of the value to its last, without the whitespace around
      // it.
      if (found) {
        const size_t from = pos_;
        value(depth + 1, nullptr);
        for (size_t k = 0; k < fields_.size(); ++k)
          if (fields_.begin()[k] == key) found[k] = s_.substr(from, pos_ - from);
        return;
      }
      if (!members) return value(depth + 1, nullptr);
      // Only a member of the top-level object whose value is an array is deferred. Its slot keeps
      // the key's order and holds an empty array.
      const bool deferred = depth == 0 && defer_ && key == *defer_;
      if (deferred && pos_ < s_.size() && s_[pos_] == '[') {
        Json* target = slot(*members, std::move(key));
        defer_items(depth + 1);
        *target = Json::array();
        return;
      }
      if (deferred) {
        // A later non-array value under the deferred key clears the lists, so they never describe
        // a value the document no longer holds.
        deferred_.clear();
        field_values_.clear();
      }
      value(depth + 1, slot(*members, std::move(key)));
    });
  }

  // Steps over the opening bracket, runs `each` at every item up to `close` and checks the
  // separators between them.
  template <class Each>
  void sequence(char close, Each each) {
    // Must be called with the cursor on the opening bracket. After a comma, `each` always runs, so
    // a trailing comma as in "[1,]" fails with "Expecting value".
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return;
    }
    while (true) {
      each();
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        return;
      }
      fail("Expecting ',' delimiter", pos_);
    }
  }

  void array(int depth, Json* out) {
    if (!out) return sequence(']', [&] { value(depth + 1, nullptr); });
    *out = Json::array();
    auto& list = *out->get_ptr<Json::array_t*>();
    sequence(']', [&] {
      list.emplace_back();
      value(depth + 1, &list.back());
    });
  }

  // With n fields, each item adds n views, so field k of item i sits at index i*n+k. An item that
  // is not an object leaves its n views empty.
  void defer_items(int depth) {
    deferred_.clear();
    field_values_.clear();
    sequence(']', [&] {
      size_t from = pos_;
      if (fields_.size() == 0) {
        value(depth + 1, nullptr);
      } else {
        field_values_.resize(field_values_.size() + fields_.size());
        // The pointer is taken after the resize, and `object` never grows `field_values_` while it
        // is in use.
        std::string_view* found = &field_values_[field_values_.size() - fields_.size()];
        if (pos_ < s_.size() && s_[pos_] == '{' && depth + 1 <= kMaxJsonDepth) {
          object(depth + 1, nullptr, found);
        } else {
          value(depth + 1, nullptr);
        }
      }
      deferred_.push_back(s_.substr(from, pos_ - from));
      // The callback hears the cursor offset after an item, once at least 32 MiB have passed since
      // the last call.
      if (passed_ && pos_ - told_ >= kTellEvery) passed_(told_ = pos_);
    });
  }

  // `at` is the first hex digit, so an error points one byte back, at the 'u'.
  unsigned hex4(size_t at) {
    if (at + 4 > s_.size()) {
      ran_out_ = true;
      fail("Invalid \\uXXXX escape", at - 1);
    }
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s_[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("Invalid \\uXXXX escape", at - 1);
    }
    return v;
  }

  // Reads a string into `*out` (appending), or only checks it when `out` is null.
  void string(std::string* out) {
    const size_t start = pos_++;
    std::string discard;
    std::string& text = out ? *out : discard;
    while (true) {
      size_t run = pos_;
      while (pos_ + 8 <= s_.size() && plain8(s_.data() + pos_)) pos_ += 8;
      while (pos_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      if (out) text.append(s_, run, pos_ - run);
      // Here the cursor is at the end of the text, so `fail` throws JSONCutShort.
      if (pos_ >= s_.size()) fail("Unterminated string starting at", start);
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') fail("Invalid control character at", pos_);
      if (pos_ + 1 >= s_.size()) {
        ran_out_ = true;
        fail("Unterminated string starting at", start);
      }
      char e = s_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"':
          text += '"';
          break;
        case '\\':
          text += '\\';
          break;
        case '/':
          text += '/';
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'u': {
          char32_t cp = hex4(pos_);
          pos_ += 4;
          // A high surrogate followed by a low one forms one code point. For example, D83D and
          // DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            unsigned low = hex4(pos_ + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          // When a high surrogate is not followed by a low one, the cursor is not moved past the
          // second escape, and that escape is read on its own.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          text::append_cp(text, cp);
          break;
        }
        default:
          fail("Invalid \\escape", pos_ - 2);
      }
    }
  }

  void number(Json* out) {
    const size_t start = pos_;
    // A minus sign must be followed by a digit, and a leading 0 takes no more digits, so "012"
    // reads as 0 followed by stray data.
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= s_.size() || !(s_[pos_] >= '0' && s_[pos_] <= '9')) fail("Expecting value", start);
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      size_t dot = pos_++;
      if (digits() == 0) {
        if (pos_ >= s_.size()) ran_out_ = true;
        pos_ = dot;  // "1." reads as 1 followed by stray data
      } else {
        is_float = true;
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t mark = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        if (pos_ >= s_.size()) ran_out_ = true;
        // An exponent marker with no digits is left to the caller, as "1." is. With the text ended
        // there, as in "1e", the error becomes JSONCutShort.
        pos_ = mark;
      } else {
        is_float = true;
      }
    }
    if (!out) return;
    std::string_view num = s_.substr(start, pos_ - start);
    // An integer text is tried as int64, then as uint64, and otherwise read as a double. For
    // example, -9223372036854775809 fits neither integer type and becomes a double.
    if (!is_float) {
      int64_t i = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), i);
      if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return set(out, Json(i));
      uint64_t u = 0;
      r = std::from_chars(num.data(), num.data() + num.size(), u);
      if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return set(out, Json(u));
    }
    set(out, Json(std::strtod(std::string(num).c_str(), nullptr)));
  }

  std::string_view s_;
  size_t pos_ = 0;
  // Once set, it stays set, and it turns any later failure into JSONCutShort.
  bool ran_out_ = false;  // a token that the end of the text cut off
  // When null, nothing is deferred.
  const std::string_view* defer_;
  std::initializer_list<std::string_view> fields_;
  std::vector<std::string_view> deferred_;
  std::vector<std::string_view> field_values_;
  static constexpr size_t kTellEvery = size_t{32} << 20;
  std::function<void(size_t)> passed_;
  size_t told_ = 0;

 public:
  void tell_passed(const std::function<void(size_t)>& passed) { passed_ = passed; }
};

}  // namespace

nlohmann::ordered_json parse_json_or_discarded(std::string_view text) {
  try {
    // A JSONDecodeError, or any type derived from it, gives a discarded value, and every other
    // exception reaches the caller.
    return parse_json(text);
  } catch (const JSONDecodeError&) {
    return Json(Json::value_t::discarded);
  }
}

nlohmann::ordered_json parse_json(std::string_view text) {
  return Parser(text).document();
}

DeferredList parse_json_deferring(std::string_view text, std::string_view key,
                                  std::initializer_list<std::string_view> fields,
                                  const std::function<void(size_t)>& passed) {
  Parser parser(text, &key, fields);
  parser.tell_passed(passed);
  DeferredList out;
  out.doc = parser.document();
  // When the top value is not an object, the item and field lists stay empty.
  if (out.doc.is_object()) {
    out.items = parser.take_deferred();
    out.fields = parser.take_fields();
  }
  return out;
}

std::vector<std::string_view> parse_json_member_texts(
    std::string_view checked, std::initializer_list<std::string_view> keys) {
  // Each key gets the text of its last value in the top-level object, or an empty view when the
  // key is missing or the text is not an object.
  return Parser(checked, nullptr, keys).member_texts();
}

nlohmann::ordered_json parse_json_members(std::string_view checked,
                                          std::initializer_list<std::string_view> keys) {
  return Parser(checked).members(keys);
}

}  // namespace dkt
