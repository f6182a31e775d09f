#include "src/json/sorted_compact.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <vector>

#include "processing/json/depth.hpp"
#include "processing/text/utf8.hpp"
#include "processing/threads/work_pool.hpp"

namespace dkt::desktop {

namespace {

// Lists this long, at most this deep, have their items written on several threads: a bundle's
// months.
constexpr std::size_t kSplitBytes = 1 << 20;
constexpr int kSplitDepth = 2;

// The items of the list opening at `at` (white space around each left in) and the place just
// past its closing bracket, read only for their brackets and strings: each item is checked
// whole when it is written. Nothing when the list does not close.
bool list_items(std::string_view in, std::size_t at, std::vector<std::string_view>& items,
                std::size_t& end) {
  std::size_t pos = at + 1, start = pos;
  int depth = 0;
  while (pos < in.size()) {
    const char c = in[pos];
    if (c == '"') {
      for (++pos; pos < in.size() && in[pos] != '"'; ++pos) {
        if (in[pos] == '\\') ++pos;
      }
      if (pos >= in.size()) return false;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) {
        if (c != ']') return false;
        items.push_back(in.substr(start, pos - start));
        end = pos + 1;
        return true;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(in.substr(start, pos - start));
      start = pos + 1;
    }
    ++pos;
  }
  return false;
}

struct Refused {};

// A long text is written into fresh memory page by page; in huge pages that is a few hundred
// page faults instead of thousands.
void huge_pages(std::string& buffer) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (buffer.capacity() < 4 * kHuge) return;
  auto begin = (reinterpret_cast<std::uintptr_t>(buffer.data()) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kHuge - 1);
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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
  // `split`: whether long lists near the top are written on several threads; `depth`: how
  // deep the text sits in a document.
  // `buffer`: memory to write into, kept from an earlier writer.
  Writer(std::string_view in, bool split, int depth = 0, std::string buffer = {})
      : in_(in), split_(split), base_(depth), out_(std::move(buffer)) {
    out_.clear();
    out_.reserve(in.size());
    if (split) huge_pages(out_);
  }

  std::optional<std::string> run() {
    skip_space();
    if (!value(base_)) return std::nullopt;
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
        return depth <= kMaxJsonDepth && object(depth + 1);
      case '[':
        return depth <= kMaxJsonDepth && array(depth + 1);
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
    if (split_ && depth <= kSplitDepth) {
      if (auto whole = split_array(depth)) return *whole;
    }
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

  // A long list's items written on pool threads and taken in order; nothing when the list is
  // short or does not close, and the one-thread path goes on from the same place.
  std::optional<bool> split_array(int depth) {
    std::vector<std::string_view> items;
    std::size_t end = 0;
    if (!list_items(in_, pos_, items, end) || items.size() < 2 || end - pos_ < kSplitBytes) {
      return std::nullopt;
    }
    std::vector<std::optional<std::string>> written(items.size());
    // Item texts are written into buffers that go round, so their memory is touched once.
    std::mutex spare_lock;
    std::vector<std::string> spare;
    auto buffer = [&] {
      std::lock_guard lock(spare_lock);
      if (spare.empty()) return std::string();
      std::string b = std::move(spare.back());
      spare.pop_back();
      return b;
    };
    out_ += '[';
    try {
      ordered_work(
          items.size(), 4 * work_threads(),
          [&](size_t, size_t k) { written[k] = Writer(items[k], false, depth, buffer()).run(); },
          [&](size_t k) {
            if (!written[k]) throw Refused{};
            if (k > 0) out_ += ',';
            out_ += *written[k];
            std::lock_guard lock(spare_lock);
            spare.push_back(std::move(*written[k]));
            written[k].reset();
          });
    } catch (const Refused&) {
      return false;
    }
    out_ += ']';
    pos_ = end;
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
  bool split_;
  int base_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<std::string> scratch_;
};

}  // namespace

std::optional<std::string> sorted_compact_json(std::string_view text) {
  return Writer(text, true).run();
}

}  // namespace dkt::desktop
