/*
 * Rewrites one JSON text compactly with every object's keys in ascending order, as the sorted
 * model would print it, without building the model. A Rewriter walks the input once with the
 * cursor pos_ and appends to the caller's string. Each object's members are first written in input
 * order and recorded on the shared members_ stack. They are then reordered in place from a copy in
 * scratch_. Any input the walk cannot render exactly throws Unusable, and sorted_json_text answers
 * nothing for it.
 */
#include "src/json/sorted_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace dkt::desktop {

namespace {

// Deeper nesting goes to the model's own parser, which keeps no native stack per level.
constexpr int kMaxDepth = 512;

// Thrown from any depth of the walk and caught only in sorted_json_text, so a refusal leaves no
// partial text visible.
struct Unusable {};

// start and size cover the member's slice of out_. Because the slice ends in its own comma, slices
// can be concatenated in any order.
struct Member {
  std::string_view raw_key;  // the key as written, when it has no escapes
  std::string decoded_key;   // otherwise its decoded text
  bool escaped = false;
  size_t start = 0;  // the member's text in the output, a trailing comma included
  size_t size = 0;

  std::string_view key() const { return escaped ? decoded_key : raw_key; }
};

// Encodes a code point as UTF-8 bytes; for example 0xE9 becomes 0xC3 then 0xA9.
void append_code_point(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The model's escaping: quote, backslash and control characters; everything else as it is.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

class Rewriter {
 public:
  Rewriter(std::string_view in, std::string& out) : in_(in), out_(out) {}

  void document() {
    // A leading UTF-8 byte order mark is skipped, not copied.
    if (in_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    skip_space();
    value(0);
    skip_space();
    if (pos_ != in_.size()) throw Unusable{};
  }

 private:
  char peek() const {
    if (pos_ >= in_.size()) throw Unusable{};
    return in_[pos_];
  }

  void expect(char c) {
    if (peek() != c) throw Unusable{};
    ++pos_;
  }

  void skip_space() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  void literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) throw Unusable{};
    pos_ += word.size();
    out_.append(word);
  }

  // The top value has depth 0 and each container passes depth + 1 to its children, so a value at
  // depth 513 is refused.
  void value(int depth) {
    if (depth > kMaxDepth) throw Unusable{};
    switch (peek()) {
      case '{':
        object(depth);
        break;
      case '[':
        array(depth);
        break;
      case '"':
        string(nullptr);
        break;
      case 't':
        literal("true");
        break;
      case 'f':
        literal("false");
        break;
      case 'n':
        literal("null");
        break;
      default:
        number();
    }
  }

  void array(int depth) {
    ++pos_;
    out_ += '[';
    skip_space();
    if (peek() == ']') {
      ++pos_;
      out_ += ']';
      return;
    }
    for (;;) {
      skip_space();
      value(depth + 1);
      skip_space();
      char c = peek();
      // The cursor steps past the separator before it is judged, so a stray character is refused
      // here.
      ++pos_;
      if (c == ']') break;
      if (c != ',') throw Unusable{};
      out_ += ',';
    }
    out_ += ']';
  }

  void object(int depth) {
    ++pos_;
    out_ += '{';
    skip_space();
    if (peek() == '}') {
      ++pos_;
      out_ += '}';
      return;
    }
    // Nested objects push their members above base and cut members_ back before returning. The
    // entries from base up therefore belong to this object only.
    const size_t base = members_.size();
    for (;;) {
      skip_space();
      if (peek() != '"') throw Unusable{};
      Member m;
      m.start = out_.size();
      string(&m);
      skip_space();
      expect(':');
      out_ += ':';
      skip_space();
      value(depth + 1);
      // Every member gets a trailing comma. After sorting, the comma at the end of out_ is
      // replaced by the closing brace.
      out_ += ',';
      m.size = out_.size() - m.start;
      members_.push_back(std::move(m));
      skip_space();
      char c = peek();
      ++pos_;
      if (c == '}') break;
      if (c != ',') throw Unusable{};
    }
    sort_members(base);
    out_.back() = '}';
    members_.resize(base);
  }

  // Members were written in input order; put them in key order, the last of equal keys
  // winning, as the sorted model does.
  void sort_members(size_t base) {
    auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    auto last = members_.end();
    // The check is for strictly ascending keys, so a run that is ordered and has no repeats is
    // left exactly as written.
    bool ordered = std::adjacent_find(first, last, [](const Member& a, const Member& b) {
                     return a.key() >= b.key();
                   }) == last;
    if (ordered) return;
    std::vector<size_t> order(static_cast<size_t>(last - first));
    for (size_t i = 0; i < order.size(); ++i) order[i] = base + i;
    // A stable sort keeps equal keys in input order, which lets the skip below keep the last one.
    // For example, {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members_[a].key() < members_[b].key(); });
    // Nested objects have finished by now, so this object's members lie back to back from the
    // first member's start to the end of out_.
    const size_t region = members_[base].start;
    // out_ is rewritten over the same region, so the slices are read from this copy.
    scratch_.assign(out_, region, out_.size() - region);
    out_.resize(region);
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && members_[order[i]].key() == members_[order[i + 1]].key()) {
        continue;
      }
      const Member& m = members_[order[i]];
      out_.append(scratch_, m.start - region, m.size);
    }
  }

  // Writes the string at pos_ as the model would; `key` receives its text when given.
  void string(Member* key) {
    // In the fast path the scan stops at the first quote, backslash or control byte. A string that
    // reaches its quote first is copied unchanged.
    const size_t begin = ++pos_;
    while (pos_ < in_.size()) {
      auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++pos_;
    }
    if (peek() == '"') {
      std::string_view raw = in_.substr(begin, pos_ - begin);
      ++pos_;
      out_ += '"';
      out_.append(raw);
      out_ += '"';
      if (key) key->raw_key = raw;
      return;
    }
    std::string text(in_.substr(begin, pos_ - begin));
    for (;;) {
      auto b = static_cast<unsigned char>(peek());
      ++pos_;
      if (b == '"') break;
      if (b < 0x20) throw Unusable{};
      if (b != '\\') {
        text += static_cast<char>(b);
        continue;
      }
      char e = peek();
      ++pos_;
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
        case 'u':
          append_code_point(text, escaped_code_point());
          break;
        default:
          throw Unusable{};
      }
    }
    append_escaped(out_, text);
    if (key) {
      key->decoded_key = std::move(text);
      key->escaped = true;
    }
  }

  uint32_t hex4() {
    if (pos_ + 4 > in_.size()) throw Unusable{};
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(in_.data() + pos_, in_.data() + pos_ + 4, v, 16);
    // The digits must be exactly the four characters, with no sign, so "00e9" gives 0xE9 and
    // "12g4" is refused.
    if (ec != std::errc() || end != in_.data() + pos_ + 4 || in_[pos_] == '+' || in_[pos_] == '-') {
      throw Unusable{};
    }
    pos_ += 4;
    return v;
  }

  // After "\u": one code point, a surrogate pair taken together; a lone half is refused.
  uint32_t escaped_code_point() {
    uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) throw Unusable{};
    if (cp < 0xD800 || cp > 0xDBFF) return cp;
    if (in_.substr(pos_, 2) != "\\u") throw Unusable{};
    pos_ += 2;
    uint32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) throw Unusable{};
    return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }

  void digits() {
    size_t from = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == from) throw Unusable{};
  }

  void number() {
    const size_t begin = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero is taken alone, so "01" leaves "1" behind, and the separator check or the
    // end-of-document check refuses it.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      digits();
    } else {
      throw Unusable{};
    }
    bool integral = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      digits();
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      digits();
    }
    std::string_view token = in_.substr(begin, pos_ - begin);
    if (integral) {
      const size_t width = token.size() - (token[0] == '-' ? 1 : 0);
      // Eighteen digits always fit a signed 64-bit integer, so such a token is copied as written.
      // "-0" is written as "0".
      if (width <= 18) {
        out_.append(token == "-0" ? std::string_view("0") : token);
        return;
      }
      // Wide integers: the model decides between signed, unsigned and floating point.
      try {
        // Wider integers are handed to the model's parser and printed by it. If the parser throws,
        // the rewrite is refused.
        out_ += nlohmann::json::parse(token).dump();
      } catch (const nlohmann::json::exception&) {
        throw Unusable{};
      }
      return;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    // Tokens that do not fit a double, such as 1e400, are refused. Other fractions and exponents
    // are printed through the model, so "1.50" comes out as the model prints the double 1.5.
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(d)) {
      throw Unusable{};
    }
    out_ += nlohmann::json(d).dump();
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string& out_;
  std::vector<Member> members_;
  std::string scratch_;
};

}  // namespace

std::optional<std::string> sorted_json_text(std::string_view text) {
  std::string out;
  // The output is reserved at the input's size, which is enough for most compact rewrites without
  // reallocating.
  out.reserve(text.size());
  try {
    Rewriter(text, out).document();
  } catch (const Unusable&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace dkt::desktop
