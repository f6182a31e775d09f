#include "src/json/sorted_compact.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "processing/text/utf8.hpp"

namespace dkt::desktop {

namespace {

constexpr int kMaxDepth = 512;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned read_hex4(std::string_view s, std::size_t at) {
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) v = v * 16 + static_cast<unsigned>(hex_value(s[i]));
  return v;
}

// The text a string token stands for; `raw` is the checked token between its quotes.
std::string decode_string(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned cp = read_hex4(raw, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < raw.size() &&
            raw.compare(i + 1, 2, "\\u") == 0) {
          unsigned low = read_hex4(raw, i + 3);
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        text::append_cp(out, cp);
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

class Writer {
 public:
  explicit Writer(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  std::optional<std::string> run() {
    skip_space();
    if (!value(0)) return std::nullopt;
    skip_space();
    if (pos_ != in_.size()) return std::nullopt;
    return std::move(out_);
  }

 private:
  struct Member {
    std::string key;         // decoded, for ordering
    std::size_t begin, end;  // of `"key":value` within the scratch copy
  };

  void skip_space() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool value(int depth) {
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return depth < kMaxDepth && object(depth + 1);
      case '[':
        return depth < kMaxDepth && array(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    out_.append(word);
    pos_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    std::size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    std::string_view text = in_.substr(start, pos_ - start);
    // A number no double can hold is the full parser's error to report.
    if (text.size() > 15 || text.find_first_of("eE") != std::string_view::npos) {
      double value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc::result_out_of_range) return false;
    }
    out_.append(text);
    return true;
  }

  // Copies a checked string token; `decoded`, when given, receives the text it stands for.
  bool string(std::string* decoded) {
    std::size_t start = pos_++;
    bool escaped = false;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (++pos_ >= in_.size()) return false;
        char e = in_[pos_];
        if (e == 'u') {
          if (pos_ + 4 >= in_.size()) return false;
          for (int k = 1; k <= 4; ++k) {
            if (hex_value(in_[pos_ + k]) < 0) return false;
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
      ++pos_;
    }
    if (pos_ >= in_.size()) return false;
    ++pos_;
    std::string_view token = in_.substr(start, pos_ - start);
    out_.append(token);
    if (decoded) {
      std::string_view inner = token.substr(1, token.size() - 2);
      *decoded = escaped ? decode_string(inner) : std::string(inner);
    }
    return true;
  }

  bool array(int depth) {
    out_ += '[';
    ++pos_;
    skip_space();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      out_ += ']';
      return true;
    }
    for (;;) {
      skip_space();
      if (!value(depth)) return false;
      skip_space();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == ']') break;
      if (in_[pos_] != ',') return false;
      out_ += ',';
      ++pos_;
    }
    ++pos_;
    out_ += ']';
    return true;
  }

  bool object(int depth) {
    std::size_t start = out_.size();
    out_ += '{';
    ++pos_;
    std::vector<Member> members;
    skip_space();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      out_ += '}';
      return true;
    }
    for (;;) {
      skip_space();
      if (pos_ >= in_.size() || in_[pos_] != '"') return false;
      Member m{{}, out_.size() - start, 0};
      if (!string(&m.key)) return false;
      skip_space();
      if (pos_ >= in_.size() || in_[pos_] != ':') return false;
      ++pos_;
      out_ += ':';
      skip_space();
      if (!value(depth)) return false;
      m.end = out_.size() - start;
      members.push_back(std::move(m));
      skip_space();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == '}') break;
      if (in_[pos_] != ',') return false;
      out_ += ',';
      ++pos_;
    }
    ++pos_;
    auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
    bool sorted = true;
    for (std::size_t i = 1; i < members.size() && sorted; ++i) {
      sorted = members[i - 1].key < members[i].key;
    }
    if (!sorted) {
      // One scratch buffer per depth, kept between objects: no fresh memory per object.
      if (scratch_.size() <= static_cast<std::size_t>(depth)) scratch_.resize(depth + 1);
      std::string& scratch = scratch_[depth];
      scratch.assign(out_, start);
      std::stable_sort(members.begin(), members.end(), by_key);
      out_.resize(start + 1);
      bool first = true;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Of repeated keys the last one given stands, as a parser into a map would keep it.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (!first) out_ += ',';
        out_.append(scratch, members[i].begin, members[i].end - members[i].begin);
        first = false;
      }
    }
    out_ += '}';
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<std::string> scratch_;
};

}  // namespace

std::optional<std::string> sorted_compact_json(std::string_view text) {
  return Writer(text).run();
}

}  // namespace dkt::desktop
