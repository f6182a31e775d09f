#include "src/json/checked_parse.hpp"

#include <set>

namespace dkt::desktop {

namespace {

struct Frame {
  bool is_object = false;
  std::set<std::string> keys;
  std::string name;  // how the parent names this container
  std::string pending_key;
};

}  // namespace

CheckedJson parse_checked(std::string_view text) {
  CheckedJson out;
  std::vector<Frame> stack;
  auto child_name = [&stack]() -> std::string {
    if (stack.empty()) return "";
    return stack.back().is_object ? stack.back().pending_key : "#";
  };
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        Frame f;
        f.is_object = event == E::object_start;
        f.name = child_name();
        stack.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        stack.pop_back();
        break;
      case E::key: {
        Frame& top = stack.back();
        top.pending_key = parsed.get<std::string>();
        if (!top.keys.insert(top.pending_key).second) {
          RepeatedKey r;
          for (size_t i = 1; i < stack.size(); ++i) r.object_path.push_back(stack[i].name);
          r.key = top.pending_key;
          out.repeated.push_back(std::move(r));
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  out.value = nlohmann::json::parse(text.begin(), text.end(), callback);
  return out;
}

std::string parse_error_text(const nlohmann::json::parse_error& error) {
  // The reader words its errors "... parse error at line L, column C: <what>".
  std::string message = error.what();
  auto at = message.find(" at line ");
  auto comma = message.find(", column ", at);
  auto colon = message.find(": ", comma);
  if (at == std::string::npos || comma == std::string::npos || colon == std::string::npos) {
    return message;
  }
  std::string line = message.substr(at + 9, comma - at - 9);
  std::string column = message.substr(comma + 9, colon - comma - 9);
  return message.substr(colon + 2) + " at line " + line + " column " + column;
}

}  // namespace dkt::desktop
