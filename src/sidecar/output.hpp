// Reading the sidecars' standard output: progress lines, and the JSON result line by the
// edits tool's rule (last parsable line) and the month processor's (last brace line decides).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace dkt::desktop {

struct ProgressPayload {
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::string filename;
};

nlohmann::json to_json(const ProgressPayload& payload);

// "PROGRESS:" and more: never kept as output, whether or not it carries a payload.
bool is_progress_line(std::string_view line);
// The payload of "PROGRESS:<i>:<n>:<file>"; the file is the rest of the line.
std::optional<ProgressPayload> parse_progress(std::string_view line);

// The last line that, trimmed, is a brace-delimited parsable JSON value. Throws CommandError
// "no JSON in stdout:\n<text>" when there is none.
nlohmann::json last_json_line(const std::string& text);

// The month processor's result: its last brace-delimited line parsed, or an empty object
// when that line does not parse or there is none.
nlohmann::json month_result_object(const std::string& kept);

// What a processing run answers: the result's fields where they have the right type, else
// their defaults, with the kept output as "stdout".
nlohmann::ordered_json process_reply(const nlohmann::json& result, const std::string& kept);

}  // namespace dkt::desktop
