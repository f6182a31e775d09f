// What a command body answers: a JSON value (objects built field by field keep their order;
// values read through the sorted model arrive sorted), or a CommandError carrying the message
// the page receives.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace dkt::desktop {

using Value = nlohmann::ordered_json;

class CommandError : public std::runtime_error {
 public:
  explicit CommandError(std::string message)
      : std::runtime_error(message), message_(std::move(message)) {}
  // The whole message, also past a NUL byte that what() would stop at.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace dkt::desktop
