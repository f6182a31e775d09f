// Two accounts that share a data folder through a group of theirs, for tests run as root:
// code run as one of them in a child process, a program's command line run so, and a folder
// handed to them the way such a household sets it up.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dkt::test {

inline constexpr uid_t kFirstMember = 1000, kSecondMember = 1001;
inline constexpr gid_t kSharedGroup = 1002;

// Starts `act` in a child process as account `uid`, whose own group has the same number and
// who is a member of the shared group too; finished_well tells how it ended.
inline pid_t start_as_member(uid_t uid, const std::function<void()>& act) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {kSharedGroup, static_cast<gid_t>(uid)};
    if (::setgroups(2, groups) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    int status = 0;
    try {
      act();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "as account %u: %s\n", static_cast<unsigned>(uid), e.what());
      status = 3;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  return pid;
}

// True when the child ran without a failed expectation or an exception.
inline bool finished_well(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool as_member(uid_t uid, const std::function<void()>& act) {
  return finished_well(start_as_member(uid, act));
}

// The command line that runs `argv` as that account.
inline std::vector<std::string> as_member_argv(uid_t uid, const std::vector<std::string>& argv) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                  "--groups=" + std::to_string(kSharedGroup) + "," + id, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// `folder` and everything in it the first member's and the shared group's, folders rwxrwx---
// without the set-group-ID bit and files rw-rw----; `top`, a folder above it, passable to all.
inline void share_with_group(const std::filesystem::path& top,
                             const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  ASSERT_EQ(::chmod(top.c_str(), 0711), 0);
  ASSERT_EQ(::chown(folder.c_str(), kFirstMember, kSharedGroup), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(e.path().c_str(), kFirstMember, kSharedGroup), 0) << e.path();
    ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0770 : 0660), 0) << e.path();
  }
}

}  // namespace dkt::test
