/*
 * Tests process::run, which starts a program from an argument vector with no shell in between and
 * returns its stdout, stderr, exit status and whether it timed out. A status from a signal is the
 * signal number negated. Options can feed text to stdin, deliver stdout line by line to a callback
 * while still keeping the whole text, replace the whole environment, and set a timeout that kills
 * the child and the processes it started. A program that cannot be found, or an empty argument
 * vector, throws FileNotFoundError.
 */
#include "processing/process/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "processing/errors.hpp"

namespace dkt::process {
namespace {

namespace fs = std::filesystem;

// mkdtemp fills the XXXXXX in place, which is why it is given the string's writable buffer.
fs::path make_temp_dir() {
  std::string pattern = (fs::path(::testing::TempDir()) / "child_XXXXXX").string();
  return fs::path(::mkdtemp(pattern.data()));
}

TEST(Child, ArgumentsReachTheProgramVerbatim) {
  // Spaces, shell syntax, a glob, quotes and an empty argument each come back as one bracketed
  // line, which shows no shell parsed them.
  const std::vector<std::string> args = {"a b", "$(echo no)", "; ls", "*", "'\"", ""};
  std::vector<std::string> argv = {"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Result r = run(argv);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[a b]\n[$(echo no)]\n[; ls]\n[*]\n['\"]\n[]\n");
}

TEST(Child, CapturesBothStreamsAndTheEnding) {
  struct Case {
    std::string script;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf partial", 0, "partial", ""},
      {"kill -TERM $$", -SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    const Result r = run({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

TEST(Child, DeliversStdoutLinesAndKeepsTheText) {
  std::vector<std::string> lines;
  Options options;
  options.on_stdout_line = [&](const std::string& line) { lines.push_back(line); };
  // The pause makes "last" arrive in a later read with no newline after it; it is still delivered
  // as a line, and the "\r" stays in "two\r".
  const Result r =
      run({"/bin/sh", "-c", "printf 'one\\n\\ntwo\\r\\n'; sleep 0.05; printf last"}, options);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two\r", "last"}));
  EXPECT_EQ(r.out, "one\n\ntwo\r\nlast");
}

TEST(Child, FeedsStdinWithoutDeadlockOrSigpipe) {
  Options options;
  // 3 MiB, larger than a pipe buffer usually holds, so writing all of stdin before reading any
  // stdout would stall both sides.
  options.stdin_text = std::string(3 << 20, 'x') + "\nend";
  const Result whole = run({"cat"}, options);
  EXPECT_EQ(whole.out, options.stdin_text);
  EXPECT_EQ(whole.status, 0);

  // The reader stops early; the rest of the input must not end this process.
  const Result early = run({"head", "-c", "3"}, options);
  EXPECT_EQ(early.out, "xxx");

  // Without stdin_text the child sees end of input at once, so cat exits.
  const Result none = run({"cat"});
  EXPECT_EQ(none.out, "") << "stdin is empty when no text is given";
}

TEST(Child, ChosenEnvironmentReplacesTheWholeEnvironment) {
  const fs::path dir = make_temp_dir();
  const fs::path tool = dir / "only-here";
  {
    std::ofstream f(tool);
    f << "#!/bin/sh\necho \"tool FOO=$FOO HOME=${HOME-unset}\"\n";
  }
  // owner_all includes the execute bit the script needs.
  fs::permissions(tool, fs::perms::owner_all);

  Options options;
  // Only FOO and PATH reach the child, so HOME prints as "unset"; the program is looked up on this
  // chosen PATH.
  options.env = std::map<std::string, std::string>{{"FOO", "bar baz"},
                                                   {"PATH", dir.string() + ":/usr/bin:/bin"}};
  const Result r = run({"only-here"}, options);
  EXPECT_EQ(r.out, "tool FOO=bar baz HOME=unset\n");

  // Without options the lookup uses this process's PATH, which does not include the temp folder.
  EXPECT_THROW(run({"only-here"}), FileNotFoundError) << "not on this process's PATH";
  fs::remove_all(dir);
}

TEST(Child, MissingProgramThrows) {
  EXPECT_THROW(run({"dkt-no-such-program-anywhere"}), FileNotFoundError);
  EXPECT_THROW(run({"/nonexistent/dir/tool"}), FileNotFoundError);
  EXPECT_THROW(run({}), FileNotFoundError);
}

TEST(Child, CurrentEnvironmentIsSeen) {
  ::setenv("DKT_CHILD_TEST_VAR", "a=b", 1);
  EXPECT_EQ(current_env().at("DKT_CHILD_TEST_VAR"), "a=b");
  const Result r = run({"/bin/sh", "-c", "printf %s \"$DKT_CHILD_TEST_VAR\""});
  EXPECT_EQ(r.out, "a=b");
  ::unsetenv("DKT_CHILD_TEST_VAR");
}

// A missing or unreadable stat file means the process is gone, and a zombie ('Z') counts as gone
// too. The state letter is two characters after the last ')', searched from the end because the
// command name in parentheses may itself contain ')'.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(Child, TimeOutKillsTheChildAndWhatItStarted) {
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  // The background sleep keeps stdout open: only a group kill lets the run end cleanly.
  const Result r = run({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -SIGKILL);
  // The script printed the background sleep's pid before waiting.
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  bool gone = false;
  // Polls every 10 ms, up to 500 times, about five seconds in all.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Child, TimeOutHoldsWhenTheChildClosesItsOutput) {
  Options options;
  options.timeout = std::chrono::milliseconds(300);
  // With both streams closed the pipes reach end of file at once; the timeout must still fire
  // while the child lives on.
  const Result r = run({"/bin/sh", "-c", "exec >&- 2>&-; sleep 60"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -SIGKILL);
}

TEST(Child, FinishingInTimeIsNoTimeOut) {
  Options options;
  // Far longer than "echo ok" takes, so the run must report no timeout.
  options.timeout = std::chrono::milliseconds(20000);
  const Result r = run({"/bin/sh", "-c", "echo ok"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "ok\n");
}

}  // namespace
}  // namespace dkt::process
