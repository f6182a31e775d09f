/*
 * Reads the JSON under a command's `args` key into typed argument records and describes JSON
 * values for error messages. Each reader builds a Fields from an object or an array and then pulls
 * fields out in record order through typed getters. Any wrongly shaped input throws an
 * ArgumentError naming the field. The dispatcher wraps that error with the key and the command.
 */
#include "src/commands/args.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace dkt::desktop {

using nlohmann::json;

// Scalars are shown with their JSON text. The string case dumps without forcing ASCII and replaces
// invalid UTF-8 instead of throwing. Every other type (objects and anything not listed) reads as
// "map"; for example 5 gives "integer `5`".
std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

namespace {

// The field values of one record, taken from its object or array form.
class Fields {
 public:
  // Only declared names are looked at, so extra object keys are ignored, and a repeat of an
  // undeclared key is never refused. The array form fills names by position and leaves trailing
  // fields absent: ["m","t"] for DeleteArgs sets month and tx_id.
  Fields(const json& value, const std::string& record, const std::vector<std::string>& names,
         const RepeatedFields& repeated) {
    if (value.is_object()) {
      for (const auto& name : names) {
        if (std::find(repeated.begin(), repeated.end(), name) != repeated.end()) {
          throw ArgumentError("duplicate field `" + name + "`");
        }
        auto it = value.find(name);
        // The stored pointer points into `value`, so a Fields must not outlive the JSON it was
        // built from.
        if (it != value.end()) values_[name] = &*it;
      }
    } else if (value.is_array()) {
      // For example, three elements for DeleteArgs give "invalid length 3, expected struct
      // DeleteArgs with 2 elements".
      if (value.size() > names.size()) {
        throw ArgumentError("invalid length " + std::to_string(value.size()) +
                            ", expected struct " + record + " with " +
                            std::to_string(names.size()) + " elements");
      }
      for (size_t i = 0; i < value.size(); ++i) values_[names[i]] = &value[i];
    } else {
      throw ArgumentError("invalid type: " + describe_json(value) + ", expected struct " + record);
    }
  }

  std::string required_string(const std::string& name) const {
    const json* v = find(name);
    if (!v) throw ArgumentError("missing field `" + name + "`");
    if (!v->is_string()) type_error(name, *v, "a string");
    return v->get<std::string>();
  }

  std::optional<std::string> optional_string(const std::string& name) const {
    const json* v = find(name);
    // An explicit null counts as absent, the same as a missing field.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) type_error(name, *v, "a string");
    return v->get<std::string>();
  }

  bool boolean(const std::string& name, bool when_missing) const {
    const json* v = find(name);
    // Only a missing field takes the default; a null is refused as "invalid type: null, expected a
    // boolean".
    if (!v) return when_missing;
    if (!v->is_boolean()) type_error(name, *v, "a boolean");
    return v->get<bool>();
  }

  std::optional<std::vector<std::string>> optional_strings(const std::string& name) const {
    const json* v = find(name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_array()) type_error(name, *v, "a sequence");
    std::vector<std::string> out;
    for (const json& element : *v) {
      if (!element.is_string()) type_error(name, element, "a string");
      out.push_back(element.get<std::string>());
    }
    return out;
  }

  // The JSON library stores non-negative integers as unsigned and negative ones as signed. Signed
  // values are returned directly, and unsigned ones only up to INT64_MAX, so 9223372036854775808
  // is an invalid value. Floats and other types give a type error.
  std::int64_t required_i64(const std::string& name) const {
    const json* v = find(name);
    if (!v) throw ArgumentError("missing field `" + name + "`");
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      throw ArgumentError("field `" + name + "`: invalid value: " + describe_json(*v) +
                          ", expected i64");
    }
    // type_error never returns, so no return statement follows.
    type_error(name, *v, "i64");
  }

 private:
  const json* find(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : it->second;
  }

  [[noreturn]] static void type_error(const std::string& name, const json& found,
                                      const char* expected) {
    throw ArgumentError("field `" + name + "`: invalid type: " + describe_json(found) +
                        ", expected " + expected);
  }

  // Maps each field name that was present to its value inside the caller's JSON; absent fields
  // have no entry.
  std::map<std::string, const json*> values_;
};

}  // namespace

ProcessArgs read_process_args(const json& v, const RepeatedFields& repeated) {
  // When no_bundle is missing it is false; an explicit null is refused.
  Fields f(v, "ProcessArgs", {"input_dir", "input_files", "no_bundle"}, repeated);
  return {f.optional_string("input_dir"), f.optional_strings("input_files"),
          f.boolean("no_bundle", false)};
}

RecatArgs read_recat_args(const json& v, const RepeatedFields& repeated) {
  // When update_cache is missing it is true, which matches the struct's default.
  Fields f(v, "RecatArgs", {"month", "tx_id", "category", "subcategory", "update_cache"}, repeated);
  return {f.required_string("month"), f.required_string("tx_id"), f.required_string("category"),
          f.required_string("subcategory"), f.boolean("update_cache", true)};
}

DeleteArgs read_delete_args(const json& v, const RepeatedFields& repeated) {
  Fields f(v, "DeleteArgs", {"month", "tx_id"}, repeated);
  return {f.required_string("month"), f.required_string("tx_id")};
}

ResolveReconArgs read_resolve_recon_args(const json& v, const RepeatedFields& repeated) {
  Fields f(v, "ResolveReconArgs", {"month", "issue_index"}, repeated);
  // The index goes through the signed 64-bit range check in required_i64.
  return {f.required_string("month"), f.required_i64("issue_index")};
}

PlaidSaveCredentialsArgs read_plaid_save_credentials_args(const json& v,
                                                          const RepeatedFields& repeated) {
  Fields f(v, "PlaidSaveCredentialsArgs", {"client_id", "secret", "env"}, repeated);
  return {f.required_string("client_id"), f.required_string("secret"), f.optional_string("env")};
}

PlaidExchangeArgs read_plaid_exchange_args(const json& v, const RepeatedFields& repeated) {
  Fields f(v, "PlaidExchangeArgs", {"public_token"}, repeated);
  return {f.required_string("public_token")};
}

PlaidDisconnectArgs read_plaid_disconnect_args(const json& v, const RepeatedFields& repeated) {
  Fields f(v, "PlaidDisconnectArgs", {"item_id"}, repeated);
  return {f.required_string("item_id")};
}

SimplefinSaveTokenArgs read_simplefin_save_token_args(const json& v,
                                                      const RepeatedFields& repeated) {
  Fields f(v, "SimplefinSaveTokenArgs", {"setup_token"}, repeated);
  return {f.required_string("setup_token")};
}

}  // namespace dkt::desktop
