#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "processing/json/pretty.hpp"

namespace dkt {

namespace {

constexpr int kMaxDepth = 512;  // the parser's limit: deeper texts must take its error path

// Walks a text the way append_pretty would have written it, failing at the first byte that
// it would have written differently.
class FormCheck {
 public:
  FormCheck(std::string_view s, const std::function<void(size_t)>& checked)
      : begin_(s.data()),
        p_(s.data()),
        end_(s.data() + s.size()),
        checked_(checked),
        told_(s.data()) {}

  bool document(int depth) { return value(depth) && p_ == end_; }

 private:
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }

  // A line break followed by the indentation of `depth`.
  bool line(int depth) {
    if (!take('\n')) return false;
    const size_t n = static_cast<size_t>(depth) * 2;
    if (static_cast<size_t>(end_ - p_) < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (p_[i] != ' ') return false;
    p_ += n;
    return true;
  }

  bool value(int depth) {
    if (p_ == end_ || depth > kMaxDepth) return false;
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++p_;
    if (take('}')) return true;
    const size_t first_key = keys_.size();
    do {
      if (!line(depth + 1)) return false;
      const char* key = p_;
      if (!string()) return false;
      keys_.emplace_back(key, static_cast<size_t>(p_ - key));
      if (!take(':') || !take(' ') || !value(depth + 1)) return false;
    } while (take(','));
    // Each text has one written form, so equal keys are equal texts; a repeated key would
    // have been written once.
    const bool repeated = repeats(keys_.begin() + static_cast<std::ptrdiff_t>(first_key));
    keys_.resize(first_key);
    return !repeated && line(depth) && take('}');
  }

  // Whether a key from `from` on occurs twice. Records have a dozen keys or so, which a
  // plain comparison of each pair checks faster than a sort.
  bool repeats(std::vector<std::string_view>::iterator from) {
    const auto to = keys_.end();
    if (to - from > 16) {
      std::sort(from, to);
      return std::adjacent_find(from, to) != to;
    }
    for (auto a = from; a != to; ++a)
      for (auto b = a + 1; b != to; ++b)
        if (a->size() == b->size() && *a == *b) return true;
    return false;
  }

  bool array(int depth) {
    ++p_;
    if (take(']')) return true;
    do {
      if (!line(depth + 1) || !value(depth + 1)) return false;
      if (checked_ && p_ - told_ >= kTellEvery) {
        told_ = p_;
        checked_(static_cast<size_t>(p_ - begin_));
      }
    } while (take(','));
    return line(depth) && take(']');
  }

  bool string() {
    ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
        p_ += 2;
        continue;
      }
      // Other control characters as \u00xx in lower-case hex; nothing else is escaped.
      if (e != 'u' || end_ - p_ < 6 || p_[2] != '0' || p_[3] != '0') return false;
      const char hi = p_[4], lo = p_[5];
      const bool lo_hex = (lo >= '0' && lo <= '9') || (lo >= 'a' && lo <= 'f');
      if ((hi != '0' && hi != '1') || !lo_hex) return false;
      const int code = (hi - '0') * 16 + (lo <= '9' ? lo - '0' : lo - 'a' + 10);
      if (code == '\n' || code == '\r' || code == '\t' || code == '\b' || code == '\f')
        return false;
      p_ += 6;
    }
    return false;
  }

  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    auto digits = [&] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ - from;
    };
    const char* first = p_;
    if (digits() == 0 || (*first == '0' && p_ - first > 1)) return false;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (digits() == 0) return false;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (digits() == 0) return false;
      is_float = true;
    }
    const std::string_view text(start, static_cast<size_t>(p_ - start));
    if (!is_float) {
      // Whole numbers are written back as they are, unless "-0" or too wide for 64 bits.
      if (text == "-0") return false;
      int64_t i;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == p_) return true;
      uint64_t u;
      r = std::from_chars(text.data(), text.data() + text.size(), u);
      return r.ec == std::errc() && r.ptr == p_;
    }
    // from_chars reads the nearest double, as the parser's strtod does.
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    std::string written;
    append_float(written, value);
    return written == text;
  }

  static constexpr std::ptrdiff_t kTellEvery = std::ptrdiff_t{4} << 20;
  const char* begin_;
  const char* p_;
  const char* end_;
  const std::function<void(size_t)>& checked_;
  const char* told_;                    // where `checked_` was last told of
  std::vector<std::string_view> keys_;  // of the objects open at the moment, outermost first
};

}  // namespace

bool is_pretty_form(std::string_view text, int depth, const std::function<void(size_t)>& checked) {
  return FormCheck(text, checked).document(depth);
}

}  // namespace dkt
