// dkt-edits: one edit of the latest processed month per run, answered by one result line.
#include "processing/month/edits.hpp"

#include <algorithm>
#include <climits>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "processing/json/result_line.hpp"
#include "processing/records/quoted.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/folder_lock.hpp"
#include "processing/text/utf8.hpp"

namespace {

constexpr const char* kUsage =
    "usage: dkt-edits delete --month M --tx-id ID\n"
    "       dkt-edits recat --month M --tx-id ID --category C --subcategory S [--update-cache]\n"
    "       dkt-edits resolve-recon --month M --issue-index N\n"
    "       dkt-edits --help\n";

// Thrown by parse; main then prints the usage and this message to stderr and exits with status 2.
struct UsageError {
  std::string message;
};

// Asked for in place of a verb or of an option, as "--help" or "-h".
struct HelpWanted {};

// The arguments are checked in order, so an earlier bad argument raises UsageError before a later
// help request is reached.
bool asks_for_help(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

struct Verb {
  std::vector<std::string> required;
  std::set<std::string> flags;
};

// Maps each verb to the options it requires, each of which takes a value, and to the flags it
// accepts, which take none. An option outside both lists is rejected.
const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"delete", {{"--month", "--tx-id"}, {}}},
      {"recat", {{"--month", "--tx-id", "--category", "--subcategory"}, {"--update-cache"}}},
      {"resolve-recon", {{"--month", "--issue-index"}, {}}},
  };
  return table;
}

struct Command {
  std::string verb;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  // Filled in only for resolve-recon, after every required option has been seen.
  long long issue_index = 0;
};

// A whole number in decimal; one too large for the machine still counts (it is out of range).
long long parse_index(const std::string& text) {
  // Skips a single leading sign. An empty text, a lone "+" or "-", or any non-digit after the sign
  // fails the test below.
  size_t i = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string::npos)
    throw UsageError{"--issue-index must be a whole number, got " + dkt::quoted(text)};
  bool negative = text[0] == '-';
  long long value = 0;
  for (; i < text.size(); ++i) {
    int digit = text[i] - '0';
    // Stops before value * 10 + digit could pass LLONG_MAX and returns the extreme of the sign
    // instead. For example, a 20-digit "-99999999999999999999" yields LLONG_MIN, which later
    // checks can reject as out of range.
    if (value > (LLONG_MAX - digit) / 10) return negative ? LLONG_MIN : LLONG_MAX;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

Command parse(int argc, char** argv) {
  if (argc < 2) throw UsageError{"missing verb"};
  if (asks_for_help(argv[1])) throw HelpWanted{};
  Command cmd{argv[1], {}, {}, 0};
  auto verb = verbs().find(cmd.verb);
  if (verb == verbs().end()) throw UsageError{"unknown verb " + dkt::quoted(cmd.verb)};
  const Verb& allowed = verb->second;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (asks_for_help(arg)) throw HelpWanted{};
    if (!arg.starts_with("--")) throw UsageError{"unexpected argument " + dkt::quoted(arg)};
    std::optional<std::string> inline_value;
    // "--tx-id=abc" splits into the name "--tx-id" and the value "abc". The value may be empty, as
    // in "--tx-id=".
    if (auto eq = arg.find('='); eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Flags are matched before value options, and a flag written with "=" is refused.
    if (allowed.flags.contains(arg)) {
      if (inline_value) throw UsageError{"option " + arg + " takes no value"};
      cmd.flags.insert(arg);
      continue;
    }
    if (std::find(allowed.required.begin(), allowed.required.end(), arg) == allowed.required.end())
      throw UsageError{"unrecognized option " + dkt::quoted(arg)};
    // The next argument is the value even when it starts with "-" (an index of -1).
    if (!inline_value && i + 1 >= argc) throw UsageError{"option " + arg + " needs a value"};
    // When an option is repeated, the last value wins.
    cmd.values[arg] = inline_value ? *inline_value : argv[++i];
  }
  for (const std::string& name : allowed.required)
    if (!cmd.values.contains(name)) throw UsageError{"missing option " + name};
  if (cmd.verb == "resolve-recon") cmd.issue_index = parse_index(cmd.values.at("--issue-index"));
  return cmd;
}

dkt::Json run(const Command& cmd) {
  // The data folder lock is taken before any edit and is released when run returns or throws.
  dkt::FolderLock lock(dkt::data_paths().data, "dkt-edits", dkt::FolderLock::kWait,
                       dkt::warn_line(std::cout));
  const auto& v = cmd.values;
  if (cmd.verb == "delete") return dkt::cmd_delete(v.at("--month"), v.at("--tx-id"), std::cout);
  if (cmd.verb == "recat")
    return dkt::cmd_recat(v.at("--month"), v.at("--tx-id"), v.at("--category"),
                          v.at("--subcategory"), cmd.flags.contains("--update-cache"), std::cout);
  // parse only accepts verbs from the table, so anything that is neither delete nor recat here is
  // resolve-recon.
  return dkt::cmd_resolve_recon(v.at("--month"), cmd.issue_index, std::cout);
}

}  // namespace

// Exits with 2 on a usage error and 0 for help. An EditRefused exits with 1 and its result line
// goes to stderr. Every other outcome exits with 0, with its result line on stdout.
int main(int argc, char** argv) {
  Command cmd;
  try {
    cmd = parse(argc, argv);
  } catch (const UsageError& e) {
    // Error messages quote the user's arguments, which may not be valid UTF-8, so they are
    // sanitized first.
    std::cerr << kUsage << "dkt-edits: error: " << dkt::text::sanitize_utf8(e.message) << "\n";
    return 2;
  } catch (const HelpWanted&) {
    std::cout << kUsage;
    return 0;
  }
  dkt::Json result;
  try {
    result = run(cmd);
  } catch (const dkt::EditRefused& e) {
    std::cerr << dkt::result_line(
                     dkt::Json{{"ok", false}, {"error", dkt::text::sanitize_utf8(e.what())}})
              << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Any other failure still exits with 0; it is reported on stdout with "ok" set to false.
    result = dkt::Json{{"ok", false}, {"error", dkt::text::sanitize_utf8(e.what())}};
  }
  std::cout << dkt::result_line(result) << "\n" << std::flush;
  return 0;
}
