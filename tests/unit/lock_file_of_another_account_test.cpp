// A `.dkt-lock` that another account made and this one may only read, where the lock wants a
// file open for writing, as a network file system's server does: the folder's owner and the
// members of its group take the folder's lock all the same, and one run at a time holds it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processing/errors.hpp"
#include "processing/storage/folder_lock.hpp"
#include "support/accounts.hpp"
#include "support/folder_lock_seams.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kFirstMember;
using test::kSecondMember;
using test::kSharedGroup;

constexpr uid_t kRoot = 0;
const std::string kReplacement = ".dkt-lock.dkt-relock.tmp";

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A data folder the first member owns and shares with the second through their group, of
// mode `mode`, whose empty `.dkt-lock` is `uid`:`gid` with mode `lock_mode`.
struct SharedFolder {
  SharedFolder(mode_t mode, uid_t uid, gid_t gid, mode_t lock_mode) {
    fs::create_directories(data / "processed");
    test::share_with_group(dir.path(), data);
    EXPECT_EQ(::chmod(data.c_str(), mode), 0);
    test::write_file(lock, "");
    EXPECT_EQ(::chown(lock.c_str(), uid, gid), 0);
    EXPECT_EQ(::chmod(lock.c_str(), lock_mode), 0);
  }
  test::TempDir dir;
  const fs::path data = dir / "data";
  const fs::path lock = data / std::string(kLockFileName);
};

// A run of account `uid` that holds the folder's lock in a child process until let go.
class Holder {
 public:
  Holder(uid_t uid, const fs::path& data) {
    EXPECT_EQ(::pipe(ready_), 0);
    EXPECT_EQ(::pipe(go_), 0);
    pid_ = test::start_as_member(uid, [&] {
      FolderLock held(data, "dkt-process_month", 0ms);
      char byte = 'x';
      EXPECT_EQ(::write(ready_[1], &byte, 1), 1);
      EXPECT_EQ(::read(go_[0], &byte, 1), 1);
    });
    ::close(ready_[1]);
    ::close(go_[0]);
    char byte = 0;
    taken_ = ::read(ready_[0], &byte, 1) == 1;
    EXPECT_TRUE(taken_) << "the holder did not take the lock";
  }
  ~Holder() {
    ::close(ready_[0]);
    ::close(go_[1]);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  std::string name() const { return "dkt-process_month (pid " + std::to_string(pid_) + ")"; }
  bool let_go() {
    char byte = 'x';
    if (taken_) EXPECT_EQ(::write(go_[1], &byte, 1), 1);
    return test::finished_well(pid_) && taken_;
  }

 private:
  int ready_[2], go_[2];
  pid_t pid_ = -1;
  bool taken_ = false;
};

// Where the lock wants a file open for writing, a file the taker may write stands at
// `.dkt-lock` once it took the lock, the folder's group's to read and write, and the other
// member takes it in turn, waiting while it is held. Where a lock on a file open for reading
// holds (a local file system that locks no folder), the file stays as it was.
TEST(LockFileOfAnotherAccount, TheFoldersOwnerAndMembersTakeTheLockWhoeverMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  struct Locks {
    const char* what;
    int refusal;  // of an exclusive lock on a file open for reading; 0 where there is none
  };
  struct Maker {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t folder;
  };
  for (const Locks locks :
       {Locks{"where folders take no lock", 0}, Locks{"on NFS", EBADF}, Locks{"on SMB", EACCES}}) {
    std::optional<test::FoldersTakeNoLock> local;
    std::optional<test::NetworkLocks> network;
    if (locks.refusal) {
      network.emplace(locks.refusal);
    } else {
      local.emplace(ENOLCK);
    }
    for (const Maker maker :
         {Maker{"root, in the folder's group", kRoot, kSharedGroup, 02770},
          Maker{"root, in its own group", kRoot, kRoot, 0770},
          Maker{"the first member, as earlier builds made it", kFirstMember, kFirstMember, 0770}}) {
      for (const uid_t taker : {kFirstMember, kSecondMember}) {
        const uid_t other = taker == kFirstMember ? kSecondMember : kFirstMember;
        SCOPED_TRACE(std::string(locks.what) + ", made by " + maker.what + ", taken by " +
                     std::to_string(taker));
        SharedFolder f(maker.folder, maker.uid, maker.gid, 0644);
        const ino_t made = status_of(f.lock).st_ino;
        const bool replaced = locks.refusal != 0 && maker.uid != taker;
        {
          Holder held(taker, f.data);
          // The holder names itself where the file it holds is one it may write.
          const std::string holder =
              replaced || maker.uid == taker ? held.name() : "another run (cannot tell which)";
          EXPECT_TRUE(
              test::as_member(other, [&] { test::expect_second_gives_up(f.data, holder); }));
          EXPECT_TRUE(held.let_go());
        }
        EXPECT_TRUE(test::as_member(other, [&] { FolderLock(f.data, "dkt-edits", 0ms); }));
        const struct stat st = status_of(f.lock);
        EXPECT_EQ(st.st_ino != made, replaced);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        if (replaced) {
          EXPECT_EQ(st.st_uid, taker);
          EXPECT_EQ(st.st_gid, kSharedGroup);
          EXPECT_EQ(st.st_mode & 07777, 0660u);
        }
        EXPECT_EQ(test::read_file(f.lock), "");
        EXPECT_FALSE(fs::exists(f.data / kReplacement));
      }
    }
  }
}

// While a run holds the old file, or another is putting its own in its place, the file is
// not replaced: the run waits for them like any other. The folder is the owner's alone to
// write (rwxr-xr-x), as a user's own folder is, so root's run keeps its file from the owner.
TEST(LockFileOfAnotherAccount, IsNeverReplacedWhileAnotherRunHoldsOrReplacesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const test::NetworkLocks nfs;
  SharedFolder f(0755, kRoot, kSharedGroup, 0644);
  const ino_t made = status_of(f.lock).st_ino;
  {
    Holder root_run(kRoot, f.data);
    EXPECT_TRUE(test::as_member(kFirstMember,
                                [&] { test::expect_second_gives_up(f.data, root_run.name()); }));
    EXPECT_EQ(status_of(f.lock).st_ino, made);
    EXPECT_TRUE(root_run.let_go());
  }
  EXPECT_EQ(status_of(f.lock).st_mode & 07777, 0644u);
  {
    const int replacing =
        ::open((f.data / kReplacement).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(replacing, 0);
    ASSERT_EQ(::fchown(replacing, kFirstMember, kSharedGroup), 0);
    ASSERT_EQ(::fchmod(replacing, 0644), 0);
    ASSERT_EQ(::flock(replacing, LOCK_EX), 0);
    EXPECT_TRUE(test::as_member(kFirstMember, [&] {
      test::expect_second_gives_up(f.data, "another run (cannot tell which)");
    }));
    EXPECT_EQ(status_of(f.lock).st_ino, made);
    ::close(replacing);
  }
  // The file that run left there is the one put in place.
  EXPECT_TRUE(test::as_member(kFirstMember, [&] { FolderLock(f.data, "dkt-edits", 0ms); }));
  const struct stat st = status_of(f.lock);
  EXPECT_NE(st.st_ino, made);
  EXPECT_EQ(st.st_uid, kFirstMember);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(fs::exists(f.data / kReplacement));
}

// Runs of both members and of root start together on a lock file root made, round after
// round: whichever replaces it, and whoever held the old one, never two are inside at once.
TEST(LockFileOfAnotherAccount, RunsThatComeTogetherHoldTheLockOneAtATime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  const test::NetworkLocks nfs;
  SharedFolder f(02770, kRoot, kSharedGroup, 0644);
  const fs::path inside = f.data / "inside";
  const std::vector<uid_t> runs = {kFirstMember, kSecondMember, kRoot,
                                   kFirstMember, kSecondMember, kRoot};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(f.lock);
    test::write_file(f.lock, "");
    ASSERT_EQ(::chown(f.lock.c_str(), kRoot, kSharedGroup), 0);
    ASSERT_EQ(::chmod(f.lock.c_str(), 0644), 0);
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> started;
    for (const uid_t uid : runs) {
      started.push_back(test::start_as_member(uid, [&] {
        ::close(start[1]);
        char byte = 0;
        EXPECT_EQ(::read(start[0], &byte, 1), 0);
        FolderLock held(f.data, "dkt-process_month", 20s);
        const int mark = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        EXPECT_GE(mark, 0) << "two runs hold the lock: " << std::strerror(errno);
        std::this_thread::sleep_for(2ms);
        if (mark >= 0) {
          ::close(mark);
          ::unlink(inside.c_str());
        }
      }));
    }
    ::close(start[0]);
    ::close(start[1]);  // all start at once
    for (const pid_t pid : started) EXPECT_TRUE(test::finished_well(pid));
  }
}

// Where the account may not rename over the file either (a folder whose sticky bit keeps
// each file its owner's, save for the folder's owner), the error says which file stands in
// the way and what to do.
TEST(LockFileOfAnotherAccount, WhereItCannotBeReplacedTheErrorNamesItAndWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  const test::NetworkLocks nfs;
  SharedFolder f(03770, kRoot, kSharedGroup, 0644);
  EXPECT_TRUE(test::as_member(kSecondMember, [&] {
    try {
      FolderLock(f.data, "dkt-edits", 0ms);
      ADD_FAILURE() << "the folder was taken";
    } catch (const OSError& e) {
      EXPECT_EQ(std::string(e.what()),
                "cannot lock " + f.data.string() + ": " + f.lock.string() +
                    " is another account's, and this one may neither write it nor put a file "
                    "of its own in its place (Operation not permitted); have that account or "
                    "root remove it while nothing uses the folder");
    }
  }));
  EXPECT_EQ(status_of(f.lock).st_uid, kRoot);
  EXPECT_FALSE(fs::exists(f.data / kReplacement));
  // The folder's owner may replace any file in it.
  EXPECT_TRUE(test::as_member(kFirstMember, [&] { FolderLock(f.data, "dkt-edits", 0ms); }));
  EXPECT_EQ(status_of(f.lock).st_uid, kFirstMember);
  EXPECT_TRUE(test::as_member(kSecondMember, [&] { FolderLock(f.data, "dkt-edits", 0ms); }));
}

}  // namespace
}  // namespace dkt
