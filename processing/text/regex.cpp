// Wraps 8-bit PCRE2 patterns compiled for UTF, Unicode properties and invalid UTF-8 input, and
// JIT-compiled. Every search goes through exec, which matches into a single match block per
// thread. last_match then copies the offsets and the captured text out of that block into a Match,
// so it must run before another pattern matches on the same thread. find_all and replace_each move
// past an empty match by one code point, so each call reaches the end of the text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "processing/text/regex.hpp"

#include <pcre2.h>

#include "processing/errors.hpp"

namespace dkt::text {

namespace {

pcre2_code* as_code(void* p) {
  return static_cast<pcre2_code*>(p);
}

// One match block per thread, large enough for any of our patterns, so matching allocates
// nothing.
struct MatchData {
  pcre2_match_data* md;
  // 128 offset pairs: group 0 plus up to 127 captures.
  MatchData() : md(pcre2_match_data_create(128, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};

pcre2_match_data* match_block() {
  thread_local MatchData data;
  return data.md;
}

int exec(void* code, std::string_view s, size_t from, uint32_t options) {
  return pcre2_match(as_code(code), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, options,
                     match_block(), nullptr);
}

}  // namespace

std::optional<std::string> Match::group(size_t i) const {
  if (i >= groups_.size()) return std::nullopt;
  return groups_[i];
}

std::optional<std::string> Match::group(std::string_view name) const {
  for (auto& [n, idx] : names_)
    if (n == name) return group(idx);
  return std::nullopt;
}

Regex::Regex(std::string_view pattern, unsigned flags) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & IgnoreCase) options |= PCRE2_CASELESS;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw ValueError("bad pattern " + std::string(pattern) + ": " +
                     reinterpret_cast<const char*>(buf));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;

  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  // Each name-table entry is a two-byte big-endian group number followed by the NUL-terminated
  // name. Example: bytes 00 03 then "amount" record the name "amount" for group 3.
  for (uint32_t k = 0; k < count; ++k) {
    const auto* entry = table + k * entry_size;
    size_t idx = (static_cast<size_t>(entry[0]) << 8) | entry[1];
    names_.emplace_back(reinterpret_cast<const char*>(entry + 2), idx);
  }
}

Regex::~Regex() {
  pcre2_code_free(as_code(code_));
}

std::optional<Match> Regex::run(std::string_view s, size_t from, unsigned extra) const {
  if (exec(code_, s, from, extra) < 0) return std::nullopt;
  return last_match(s);
}

// Every capture group gets a slot. A group that did not take part keeps npos spans and a nullopt
// text, which Match::group reports as nullopt.
Match Regex::last_match(std::string_view s) const {
  Match m;
  m.names_ = names_;
  auto* ov = pcre2_get_ovector_pointer(match_block());
  uint32_t pairs = 0;
  pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &pairs);
  ++pairs;
  m.spans_.resize(pairs);
  m.groups_.resize(pairs);
  for (uint32_t k = 0; k < pairs; ++k) {
    if (ov[2 * k] == PCRE2_UNSET) {
      m.spans_[k] = {std::string::npos, std::string::npos};
    } else {
      m.spans_[k] = {ov[2 * k], ov[2 * k + 1]};
      m.groups_[k] = std::string(s.substr(ov[2 * k], ov[2 * k + 1] - ov[2 * k]));
    }
  }
  return m;
}

bool Regex::search(std::string_view s) const {
  return exec(code_, s, 0, 0) >= 0;
}

std::optional<Match> Regex::find(std::string_view s, size_t from) const {
  return run(s, from, 0);
}

std::optional<Match> Regex::match(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// Past one code point (or one byte when it is not a lead byte).
size_t step(std::string_view s, size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

// An empty match advances pos one code point past its end. pos may equal s.size(), so an empty
// match at the end is found too. Example: "x*" on "ab" yields empty matches at 0, 1 and 2.
std::vector<Match> Regex::find_all(std::string_view s) const {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    auto m = run(s, pos, 0);
    if (!m) break;
    size_t b = m->start(), e = m->end();
    out.push_back(std::move(*m));
    pos = e > b ? e : step(s, e);
  }
  return out;
}

// The first exec returns an unchanged copy when nothing matches. After an empty match, the code
// point at its end is copied through and skipped. Example: replacing "x*" by "-" in "ab" gives
// "-a-b-".
std::string Regex::replace_each(std::string_view s,
                                const std::function<void(std::string&)>& emit) const {
  if (exec(code_, s, 0, 0) < 0) return std::string(s);
  std::string out;
  size_t last = 0, pos = 0;
  while (pos <= s.size() && exec(code_, s, pos, 0) >= 0) {
    auto* ov = pcre2_get_ovector_pointer(match_block());
    size_t b = ov[0], e = ov[1];
    out.append(s.substr(last, b - last));
    emit(out);
    last = e;
    if (e > b) {
      pos = e;
    } else {
      pos = step(s, e);
      if (e < s.size()) out.append(s.substr(e, pos - e));
      last = pos;
    }
  }
  if (last < s.size()) out.append(s.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view s, std::string_view replacement) const {
  return replace_each(s, [&](std::string& out) { out.append(replacement); });
}

std::string Regex::replace_all(std::string_view s,
                               const std::function<std::string(const Match&)>& fn) const {
  // The callback may run patterns of its own, so take its match before calling it.
  return replace_each(s, [&](std::string& out) {
    Match m = last_match(s);
    out += fn(m);
  });
}

// Empty matches never split. The text between non-empty matches becomes the pieces, so the result
// always has at least one element: "," on ",a" gives "" and "a".
std::vector<std::string> Regex::split(std::string_view s) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (auto& m : find_all(s)) {
    if (m.end() == m.start()) continue;
    out.emplace_back(s.substr(last, m.start() - last));
    last = m.end();
  }
  out.emplace_back(s.substr(last));
  return out;
}

}  // namespace dkt::text
