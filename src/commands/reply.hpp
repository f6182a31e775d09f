// What a command body answers: a JSON value (objects built field by field keep their order;
// values read through the sorted model arrive sorted), or a CommandError carrying the message
// the page receives.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace dkt::desktop {

using Value = nlohmann::ordered_json;

class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace dkt::desktop
