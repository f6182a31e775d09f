// Reading members of a stored or received JSON object by their expected type: a member of the
// wrong type, or a value that is not an object, is Undecodable.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace dkt::desktop::json_fields {

struct Undecodable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The member, or null when it is missing.
const nlohmann::json* member(const nlohmann::json& obj, const char* key);

std::string required_string(const nlohmann::json& obj, const char* key);

// Missing and null both read as absent.
std::optional<std::string> optional_string(const nlohmann::json& obj, const char* key);

}  // namespace dkt::desktop::json_fields
