// dkt-process_month: imports statement files into per-month documents and prints one JSON
// result line.
#include "processing/month/process_month.hpp"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "processing/errors.hpp"
#include "processing/json/result_line.hpp"
#include "processing/records/dates.hpp"
#include "processing/storage/data_paths.hpp"
#include "processing/storage/folder_lock.hpp"
#include "processing/text/utf8.hpp"

namespace {

const char* kProg = "dkt-process_month";

void usage(std::ostream& os) {
  os << "usage: " << kProg << " [-h] [--input-dir INPUT_DIR] [--input-file INPUT_FILE] [month]\n";
}

void help() {
  usage(std::cout);
  std::cout << "\nProcess raw statement files into per-month JSON.\n\n"
               "positional arguments:\n"
               "  month                 YYYY-MM month hint (defaults to previous calendar "
               "month).\n\n"
               "options:\n"
               "  -h, --help            show this help message and exit\n"
               "  --input-dir INPUT_DIR\n"
               "                        Override source folder (default: data/raw/<month>/). "
               "Used by the desktop GUI's folder picker.\n"
               "  --input-file INPUT_FILE\n"
               "                        Explicit file path to process. May be repeated for "
               "multiple files. Used by the desktop GUI's file picker.\n";
}

// Prints the usage and the message to stderr and ends the process with status 2; it never returns.
[[noreturn]] void reject(const std::string& message) {
  usage(std::cerr);
  std::cerr << kProg << ": error: " << message << "\n";
  std::exit(2);
}

struct Args {
  std::optional<std::string> month;
  std::optional<std::string> input_dir;
  std::vector<std::string> input_files;
};

// Long options may be shortened to any prefix longer than two characters that fits exactly one of
// them, "--" ends option parsing, and one positional month is allowed. Unknown arguments are
// gathered and reported together once parsing ends.
Args parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> unknown;
  bool only_positional = false;
  const std::vector<std::string> longs = {"--help", "--input-dir", "--input-file"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!only_positional && arg == "--") {
      only_positional = true;
      continue;
    }
    // A bare "-" has size 1 and is treated as a positional argument.
    if (!only_positional && arg.size() > 1 && arg[0] == '-') {
      if (arg == "-h") {
        help();
        std::exit(0);
      }
      std::string name = arg, value;
      bool inline_value = false;
      // Only names beginning with "--" split at "=". "-x=1" stays whole and ends up among the
      // unknown arguments.
      if (auto eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        inline_value = true;
      }
      std::vector<std::string> hits;
      for (const auto& l : longs)
        if (name.size() > 2 && l.rfind(name, 0) == 0) hits.push_back(l);
      for (const auto& l : longs)
        if (l == name) hits = {l};
      if (hits.size() > 1)
        reject("ambiguous option: " + name + " could match " + hits[0] + ", " + hits[1]);
      if (hits.empty()) {
        unknown.push_back(arg);
        continue;
      }
      // Help, including an abbreviation such as "--he", exits with 0 at once, even if later
      // arguments are invalid.
      if (hits[0] == "--help") {
        help();
        std::exit(0);
      }
      if (!inline_value) {
        // The next argument becomes the value unless it starts with "-" and is longer than one
        // character. So "--input-dir -" is accepted, while "--input-dir -x" is rejected.
        if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0'))
          reject("argument " + hits[0] + ": expected one argument");
        value = argv[++i];
      }
      // A repeated --input-dir keeps its last value, whereas each --input-file is added to the
      // list.
      if (hits[0] == "--input-dir") {
        a.input_dir = value;
      } else {
        a.input_files.push_back(value);
      }
      continue;
    }
    // Only the first positional argument becomes the month; any further ones count as unknown.
    if (!a.month) {
      a.month = arg;
    } else {
      unknown.push_back(arg);
    }
  }
  if (!unknown.empty()) {
    std::string joined;
    for (const auto& u : unknown) joined += (joined.empty() ? "" : " ") + u;
    reject("unrecognized arguments: " + joined);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  std::ios::sync_with_stdio(false);
  // A missing or empty month argument falls back to previous_month().
  std::string month = args.month && !args.month->empty() ? *args.month : dkt::previous_month();

  dkt::Json result = dkt::Json::object();
  dkt::Json error = nullptr;
  dkt::ProcessOutcome outcome;
  try {
    std::optional<dkt::fs::path> dir;
    // An empty --input-dir counts as not given.
    if (args.input_dir && !args.input_dir->empty()) dir = *args.input_dir;
    std::vector<dkt::fs::path> files(args.input_files.begin(), args.input_files.end());
    // The lock is taken inside the try block, so failing to get it is reported like a failure of
    // process. It is released when the block ends, before the result is printed.
    dkt::FolderLock lock(dkt::data_paths().data, kProg, dkt::FolderLock::kWait,
                         dkt::warn_line(std::cout));
    outcome = dkt::process(month, dir, files, dkt::default_pipeline_deps(), std::cout);
  } catch (const std::exception& e) {
    // The error goes to stderr and also to stdout as a "[fatal]" line. The outcome is reset, so
    // the lists in the result come out empty.
    std::string text = dkt::text::sanitize_utf8(dkt::error_text(e));
    std::cerr << "process() failed:\n  " << text << "\n" << std::flush;
    std::cout << "[fatal] process() raised: " << text << "\n" << std::flush;
    error = text;
    outcome = {};
  }
  // The exit status is always 0; success is carried by "ok", and "error" stays null when nothing
  // failed.
  result["ok"] = error.is_null();
  result["touched_months"] = outcome.touched_months;
  result["skipped_files"] = outcome.skipped_files;
  result["notes"] = outcome.notes;
  result["error"] = error;
  std::cout << dkt::result_line(result) << "\n" << std::flush;
  return 0;
}
