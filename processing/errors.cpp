/*
 * Maps any exception to a kind name for "<kind>: <message>" texts.
 */
#include "processing/errors.hpp"

#include <nlohmann/json.hpp>

namespace dkt {

std::string error_kind(const std::exception& e) {
  if (auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  // Parse errors are checked before the general json exception they derive from; swapped, they
  // would read as TypeError.
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "TypeError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "RuntimeError";
}

std::string error_text(const std::exception& e) {
  return error_kind(e) + ": " + e.what();
}

}  // namespace dkt
