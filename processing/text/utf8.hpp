// UTF-8 text by code point: validity, counting and cutting, Unicode-aware trimming and case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dkt::text {

bool valid_utf8(std::string_view s);
// Decodes one code point at s[i] and advances i; invalid bytes decode as U+FFFD.
char32_t next_cp(std::string_view s, size_t& i);
void append_cp(std::string& out, char32_t cp);
size_t cp_count(std::string_view s);
// The first n code points.
std::string cp_prefix(std::string_view s, size_t n);
bool is_space(char32_t cp);
// Unicode letters (the L categories); letters or digits (the L and N categories).
bool is_letter(char32_t cp);
bool is_letter_or_digit(char32_t cp);
std::string trim(std::string_view s);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
std::string nfkd(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string sanitize_utf8(std::string_view s);

}  // namespace dkt::text
