#include "src/sidecar/output.hpp"

#include <limits>
#include <vector>

#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/json/checked_parse.hpp"

namespace dkt::desktop {

namespace {

// A leading "+" and decimal digits within 32 bits; anything else reads as 0.
std::uint32_t read_u32(std::string_view s) {
  // For example, "+12" gives 12, "12a" gives 0, and "4294967296" gives 0. Checking after each
  // digit keeps the 64-bit value below 10 times the 32-bit maximum, so it never overflows.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Lines split at "\n" with a "\r" before each "\n" dropped, trimmed, kept when brace-delimited;
// last line first.
std::vector<std::string> brace_lines_last_first(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= bound also visits the empty segment after a final newline; the loop ends by break once
  // no newline is left.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    size_t cut = end;
    // A "\r" is dropped only when a "\n" follows it, so a "\r" at the very end of the text is left
    // in the line.
    if (nl != std::string::npos && cut > start && text[cut - 1] == '\r') --cut;
    std::string line = text::trim(std::string_view(text).substr(start, cut - start));
    // Only the first and last characters are checked, so "{a}" is kept here and rejected later by
    // parsing.
    if (!line.empty() && line.front() == '{' && line.back() == '}') lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return {lines.rbegin(), lines.rend()};
}

}  // namespace

nlohmann::json to_json(const ProgressPayload& payload) {
  return {{"current", payload.current}, {"total", payload.total}, {"filename", payload.filename}};
}

bool is_progress_line(std::string_view line) {
  // The text "PROGRESS:" is 9 characters long, so exactly "PROGRESS:" qualifies, while "PROGRESS"
  // does not.
  return line.size() > 8 && line.substr(0, 9) == "PROGRESS:";
}

std::optional<ProgressPayload> parse_progress(std::string_view line) {
  if (!is_progress_line(line)) return std::nullopt;
  // Only the first two colons split the line. For example, "PROGRESS:3:10:a:b.pdf" gives 3, 10 and
  // "a:b.pdf". A malformed number reads as 0, but the payload is still returned.
  std::string_view rest = line.substr(9);
  size_t first = rest.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = rest.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return ProgressPayload{read_u32(rest.substr(0, first)),
                         read_u32(rest.substr(first + 1, second - first - 1)),
                         std::string(rest.substr(second + 1))};
}

nlohmann::json last_json_line(const std::string& text) {
  for (const auto& line : brace_lines_last_first(text)) {
    auto value = parse_or_discarded(line);
    if (!value.is_discarded()) return value;
  }
  throw CommandError("no JSON in stdout:\n" + text);
}

nlohmann::json month_result_object(const std::string& kept) {
  auto lines = brace_lines_last_first(kept);
  // Unlike last_json_line, an unparsable last brace line is not passed over in favour of an
  // earlier one.
  if (lines.empty()) return nlohmann::json::object();
  auto value = parse_or_discarded(lines.front());
  return value.is_discarded() ? nlohmann::json::object() : value;
}

nlohmann::ordered_json process_reply(const nlohmann::json& result, const std::string& kept) {
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = result.find(key);
    return it == result.end() ? nullptr : &*it;
  };
  auto list = [&](const char* key) {
    const auto* value = field(key);
    return value && value->is_array() ? *value : nlohmann::json::array();
  };
  // A single non-string entry empties the whole list.
  auto months = list("touched_months");
  for (const auto& month : months) {
    if (!month.is_string()) {
      months = nlohmann::json::array();
      break;
    }
  }
  const auto* ok = field("ok");
  const auto* error = field("error");
  nlohmann::ordered_json reply;
  // ok counts as true when it is missing or not a boolean. error becomes null unless it is a
  // string. skipped_files and notes keep any array with its elements unchecked.
  reply["ok"] = ok && ok->is_boolean() ? ok->get<bool>() : true;
  reply["touched_months"] = months;
  reply["skipped_files"] = list("skipped_files");
  reply["notes"] = list("notes");
  reply["stdout"] = kept;
  reply["error"] = error && error->is_string() ? *error : nlohmann::json();
  return reply;
}

}  // namespace dkt::desktop
