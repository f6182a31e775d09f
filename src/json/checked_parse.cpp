#include "src/json/checked_parse.hpp"

#include <set>

#include "processing/json/depth.hpp"

namespace dkt::desktop {

namespace {

using Event = nlohmann::json::parse_event_t;

struct Frame {
  bool is_object = false;
  std::set<std::string> keys;
  std::string name;  // how the parent names this container
  std::string pending_key;
};

// Finds where the reader gave up, for failures it reports without a position (a number too
// large for a double).
struct ErrorLocator {
  using json = nlohmann::json;
  std::size_t byte = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) {
    byte = at;
    return false;
  }
};

// Line and column of a byte offset, counted as the reader counts them.
nlohmann::detail::position_t position_of(std::string_view text, std::size_t byte) {
  nlohmann::detail::position_t pos{};
  pos.chars_read_total = byte;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++pos.lines_read;
      pos.chars_read_current_line = 0;
    } else {
      ++pos.chars_read_current_line;
    }
  }
  ++pos.chars_read_current_line;
  return pos;
}

// Thrown out of a reader's callback at a container opened too deep.
struct TooDeep {};

bool opens_too_deep(int depth, Event event) {
  return (event == Event::object_start || event == Event::array_start) && depth > kMaxJsonDepth;
}

// Where the first container deeper than the limit opens, in text the reader took as JSON up to
// there: only brackets outside strings count.
std::size_t too_deep_offset(std::string_view text) {
  int depth = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Runs a parse of `text`, turning the reader's overflow failure and a text nested too deep into
// parse errors with their line and column, so callers' parse-error paths take them.
template <class Parse>
auto bounded_parse(std::string_view text, Parse parse) {
  try {
    return parse();
  } catch (const TooDeep&) {
    throw nlohmann::json::parse_error::create(407, position_of(text, too_deep_offset(text) + 1),
                                              "Maximum nesting depth exceeded",
                                              static_cast<const nlohmann::json*>(nullptr));
  } catch (const nlohmann::json::out_of_range&) {
    ErrorLocator locator;
    nlohmann::json::sax_parse(text.begin(), text.end(), &locator);
    throw nlohmann::json::parse_error::create(406, position_of(text, locator.byte),
                                              "number out of range",
                                              static_cast<const nlohmann::json*>(nullptr));
  }
}

}  // namespace

nlohmann::json parse_plain(std::string_view text) {
  // A scan of the brackets costs far less than a callback at every value; only a text that
  // goes too deep somewhere is read with the callback, which tells which fault comes first.
  if (too_deep_offset(text) == text.size()) {
    return bounded_parse(text, [&] { return nlohmann::json::parse(text.begin(), text.end()); });
  }
  auto guard = [](int depth, Event event, nlohmann::json&) {
    if (opens_too_deep(depth, event)) throw TooDeep{};
    return true;
  };
  return bounded_parse(text,
                       [&] { return nlohmann::json::parse(text.begin(), text.end(), guard); });
}

nlohmann::json parse_or_discarded(std::string_view text) {
  try {
    return parse_plain(text);
  } catch (const nlohmann::json::parse_error&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

CheckedJson parse_checked(std::string_view text) {
  CheckedJson out;
  std::vector<Frame> stack;
  auto child_name = [&stack]() -> std::string {
    if (stack.empty()) return "";
    return stack.back().is_object ? stack.back().pending_key : "#";
  };
  auto callback = [&](int depth, Event event, nlohmann::json& parsed) {
    using E = Event;
    if (opens_too_deep(depth, event)) throw TooDeep{};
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
  out.value = bounded_parse(
      text, [&] { return nlohmann::json::parse(text.begin(), text.end(), callback); });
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
