// PCRE2 patterns with Unicode classes (\d \s \w \b), compiled once and JIT-ed. Keep one
// instance per pattern, e.g. a function-local static.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dkt::text {

class Match {
 public:
  // Group text, or nullopt when the group did not take part.
  std::optional<std::string> group(size_t i) const;
  std::optional<std::string> group(std::string_view name) const;
  std::string str() const { return group(0).value_or(""); }
  size_t start(size_t i = 0) const { return spans_[i].first; }
  size_t end(size_t i = 0) const { return spans_[i].second; }

 private:
  friend class Regex;
  std::vector<std::optional<std::string>> groups_;
  std::vector<std::pair<size_t, size_t>> spans_;  // npos = unset
  std::vector<std::pair<std::string, size_t>> names_;
};

class Regex {
 public:
  enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4 };
  explicit Regex(std::string_view pattern, unsigned flags = None);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Anywhere in the text.
  bool search(std::string_view s) const;
  std::optional<Match> find(std::string_view s, size_t from = 0) const;
  // Anchored at the start.
  std::optional<Match> match(std::string_view s) const;
  // Both ends anchored.
  std::optional<Match> full_match(std::string_view s) const;
  std::vector<Match> find_all(std::string_view s) const;
  // Replaces every match by a literal text.
  std::string replace_all(std::string_view s, std::string_view replacement) const;
  std::string replace_all(std::string_view s,
                          const std::function<std::string(const Match&)>& fn) const;
  std::vector<std::string> split(std::string_view s) const;

 private:
  std::optional<Match> run(std::string_view s, size_t from, unsigned extra_options) const;
  // The match just found by this thread, read from its match block.
  Match last_match(std::string_view s) const;
  // Every match from left to right; `emit` appends the replacement for the current one.
  std::string replace_each(std::string_view s, const std::function<void(std::string&)>& emit) const;
  void* code_ = nullptr;
  std::vector<std::pair<std::string, size_t>> names_;
};

}  // namespace dkt::text
