// The data folder's lock and the temporary files beside replaced documents.
#include "processing/storage/folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "processing/errors.hpp"
#include "processing/storage/temp_names.hpp"
#include "support/accounts.hpp"
#include "support/folder_lock_seams.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"

namespace dkt {
namespace {

using namespace std::chrono_literals;
using test::expect_second_gives_up;
using test::FoldersTakeNoLock;
using test::lockable;
using test::OnFileSystem;
using test::where_the_name_file_is_the_lock;

// Twenty calls in one folder must give twenty distinct paths, each beside the target and open for
// use, while the target itself is never created.
TEST(TempNames, EachCallMakesAFileOfItsOwnBesideTheTarget) {
  test::TempDir dir;
  const fs::path target = dir / "2025-04.json";
  std::set<fs::path> names;
  for (int i = 0; i < 20; ++i) {
    fs::path tmp;
    // create_temp_beside returns a descriptor and writes the chosen path into tmp; a negative
    // result stops the test at once, because tmp would then hold nothing worth checking.
    const int fd = create_temp_beside(target, tmp);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(tmp.parent_path(), dir.path());
    // The temporary's name is the target's full file name followed by the ".dkt-" marker.
    // is_our_temp must also accept it, so the holder can later recognise and clear it.
    EXPECT_TRUE(tmp.filename().native().starts_with("2025-04.json.dkt-")) << tmp;
    EXPECT_TRUE(is_our_temp(tmp.filename().native())) << tmp;
    names.insert(tmp);
  }
  // The set drops duplicates, so a count below 20 would mean two calls handed out one name.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_FALSE(fs::exists(target));
}

TEST(TempNames, OnlyOurMarkedNamesAreOursWhileEarlierFormsAreStillNoStatements) {
  struct Case {
    const char* name;
    bool ours;      // cleared by the lock holder
    bool leftover;  // never handed to the import
  };
  // The rows show the marker form needs a stem, lowercase ".dkt-", exactly six letters or digits,
  // and a final ".tmp". "Ab3dE" has five, "Ab-dE9" has a hyphen, and "DKT", "tmpx" and a missing
  // ".tmp" each fail. An unmarked name is a leftover only when ".json" follows a non-empty stem,
  // so "statement.csv.Ab3dE9.tmp" and ".json.tmp" are neither.
  for (const Case& c : {
           Case{"2025-04.json.dkt-Ab3dE9.tmp", true, true},
           Case{"aggregators.json.dkt-zzzzzz.tmp", true, true},
           Case{"plaid_i_20250401T000000Z.json.dkt-000000.tmp", true, true},
           // Earlier builds' forms, and the user's names that look like them.
           Case{"2025-04.json.tmp", false, true},
           Case{"2025-04.json.Ab3dE9.tmp", false, true},
           Case{"budget.json.backup.tmp", false, true},
           Case{"category_cache.json.before.tmp", false, true},
           Case{"2025-04.json", false, false},
           Case{"notes.tmp", false, false},
           Case{"statement.csv.Ab3dE9.tmp", false, false},
           Case{".json.tmp", false, false},
           Case{".dkt-Ab3dE9.tmp", false, false},
           Case{"a.json.dkt-Ab3dE.tmp", false, false},
           Case{"a.json.dkt-Ab-dE9.tmp", false, false},
           Case{"a.json.DKT-Ab3dE9.tmp", false, false},
           Case{"a.json.dkt-Ab3dE9.tmpx", false, false},
           Case{"a.json.dkt-Ab3dE9", false, false},
       }) {
    // Both predicates are checked on every row, and the streamed name identifies a failing row.
    EXPECT_EQ(is_our_temp(c.name), c.ours) << c.name;
    EXPECT_EQ(is_temp_leftover(c.name), c.leftover) << c.name;
  }
}

// While one lock is held in this same process, a second FolderLock with a one-second wait must
// announce its wait once through the callback. After at least that second it must throw
// TimeoutError, and both messages name the holder by its label and pid.
TEST(FolderLock, ASecondWriterWaitsThenGivesUpNamingTheHolder) {
  test::TempDir dir;
  // held lives until the end of the test, so the second constructor can never get the lock, even
  // though both are in one process.
  FolderLock held(dir.path(), "dkt-process_month");
  std::vector<std::string> heard;
  const auto start = std::chrono::steady_clock::now();
  try {
    FolderLock second(dir.path(), "dkt-edits", 1s,
                      [&](const std::string& message) { heard.push_back(message); });
    FAIL() << "the second lock was taken";
  } catch (const TimeoutError& e) {
    // The holder is this process, so the pid in the message is getpid().
    const std::string holder = "dkt-process_month (pid " + std::to_string(::getpid()) + ")";
    EXPECT_EQ(std::string(e.what()),
              "data folder is busy: " + holder + " is still changing it; gave up after 1 s");
    EXPECT_EQ(heard, std::vector<std::string>{"data folder is busy: " + holder +
                                              " is changing it; waiting up to 1 s"});
  }
  // The elapsed time shows that the second writer waited out its full timeout rather than failing
  // at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

// Another thread releases the holder after 200 ms, well inside the 10 s wait. The waiting
// constructor must then return normally, having announced its wait exactly once.
TEST(FolderLock, AWaitingWriterGoesOnOnceTheHolderLetsGo) {
  test::TempDir dir;
  auto first = std::make_unique<FolderLock>(dir.path(), "dkt-process_month");
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    // Destroying the FolderLock releases the lock while the main thread is blocked inside the
    // second constructor.
    first.reset();
  });
  int told = 0;
  // The temporary FolderLock is destroyed at the end of this full expression, so the lock is free
  // again before the name file is read below.
  EXPECT_NO_THROW(FolderLock(dir.path(), "dkt-edits", 10s, [&](const std::string&) { ++told; }));
  release.join();
  // A single message shows that the callback fires when the wait begins, not on each attempt
  // during the 200 ms.
  EXPECT_EQ(told, 1);
  // The file names its holder only while it is held.
  EXPECT_EQ(test::read_file(dir / std::string(kLockFileName)), "");
}

// Whatever was put where the holder keeps its name, nothing there or behind it changes, and
// the folder is locked all the same: a second writer waits, unable to say for whom.
TEST(FolderLock, WhatStandsAtTheNameFileIsLeftAsItIsAndTheFolderIsStillLocked) {
  // Each case plants something at the name file's path before locking. It then checks that the
  // thing is unchanged while the lock is held and again after release, and that a second writer
  // still waits.
  struct Case {
    const char* what;
    // Both functions receive the name file's path inside data and a separate user folder holding
    // budget.csv, so a link can reach outside the data folder.
    std::function<void(const fs::path& lock, const fs::path& user)> put;
    std::function<void(const fs::path& lock, const fs::path& user)> check;
  };
  const std::string budget = "rent,1200\nfood,400\n";
  // This shared check serves the cases that refer to budget.csv: its content must come through
  // untouched.
  const auto same_budget = [&](const fs::path&, const fs::path& user) {
    EXPECT_EQ(test::read_file(user / "budget.csv"), budget);
  };
  const std::vector<Case> cases = {
      {"a link to a file of the user's",
       [](const fs::path& lock, const fs::path& user) {
         fs::create_symlink(user / "budget.csv", lock);
       },
       [&](const fs::path& lock, const fs::path& user) {
         same_budget(lock, user);
         // The link must not be replaced either; it still points where it did.
         EXPECT_EQ(fs::read_symlink(lock), user / "budget.csv");
       }},
      {"a link to nothing",
       [](const fs::path& lock, const fs::path& user) {
         fs::create_symlink(user / "nothing-here", lock);
       },
       [](const fs::path& lock, const fs::path& user) {
         // The dangling link must not be followed to create its target.
         EXPECT_FALSE(fs::exists(fs::symlink_status(user / "nothing-here")));
         EXPECT_TRUE(fs::is_symlink(lock));
       }},
      {"a second name of a file of the user's",
       [](const fs::path& lock, const fs::path& user) {
         // The second name shares budget.csv's contents, so writing the holder's name through it
         // would change the user's file, and same_budget would catch that.
         fs::create_hard_link(user / "budget.csv", lock);
       },
       same_budget},
      {"a directory",
       [&](const fs::path& lock, const fs::path&) {
         // Writing a file inside the lock path makes that path a directory.
         test::write_file(lock / "budget.csv", budget);
       },
       [&](const fs::path& lock, const fs::path&) {
         EXPECT_EQ(test::read_file(lock / "budget.csv"), budget);
       }},
      // Permission bits do not stop the superuser: the file is then another user's as well.
      {"a file this user may not write",
       [&](const fs::path& lock, const fs::path&) {
         test::write_file(lock, budget);
         // The file is left with no permission bits. Under root it is also handed to another
         // account's ids, so the bits still keep this user out.
         fs::permissions(lock, fs::perms::none);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         }
       },
       [&](const fs::path& lock, const fs::path&) {
         // Read permission comes back only so the test can compare the content. check runs twice,
         // and the second run finds the bit already set.
         fs::permissions(lock, fs::perms::owner_read);
         EXPECT_EQ(test::read_file(lock), budget);
       }},
      {"a file too long to be a holder's name",
       [](const fs::path& lock, const fs::path&) { test::write_file(lock, std::string(300, 'x')); },
       [](const fs::path& lock, const fs::path&) {
         // All 300 bytes must survive, with nothing truncated or overwritten.
         EXPECT_EQ(test::read_file(lock), std::string(300, 'x'));
       }},
      {"a pipe",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0); },
       [](const fs::path& lock, const fs::path&) {
         // The pipe must still be a fifo, not replaced by a regular file.
         EXPECT_EQ(fs::status(lock).type(), fs::file_type::fifo);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case keeps one case's leftovers from reaching the next.
    test::TempDir dir;
    const fs::path data = dir / "data", user = dir / "user",
                   lock = data / std::string(kLockFileName);
    fs::create_directories(data);
    test::write_file(user / "budget.csv", budget);
    c.put(lock, user);
    {
      FolderLock held(data, "dkt-process_month");
      c.check(lock, user);
      // With nothing readable at the name file, the waiter's message falls back to "another run
      // (cannot tell which)" in place of a label and pid.
      expect_second_gives_up(data, "another run (cannot tell which)");
    }
    c.check(lock, user);
    // A zero wait that succeeds proves that the first lock was released.
    EXPECT_NO_THROW(FolderLock(data, "dkt-edits", 0ms));
  }
}

// A network file system takes a folder's lock in this computer alone: there the name file,
// which the server locks, is the lock; elsewhere the folder is.
TEST(FolderLock, OnANetworkFileSystemTheNameFileIsLockedInsteadOfTheFolder) {
  struct Case {
    const char* what;
    // type is a file-system magic number from linux/magic.h; OnFileSystem holds it for this
    // iteration, and network says which lock the expectations call for.
    long type;
    bool network;
  };
  // Only the four network types move the lock to the name file; the local types and the FUSE entry
  // lock the folder.
  for (const Case& c : {Case{"NFS", NFS_SUPER_MAGIC, true}, Case{"SMB", SMB_SUPER_MAGIC, true},
                        Case{"CIFS", CIFS_SUPER_MAGIC, true}, Case{"SMB2", SMB2_SUPER_MAGIC, true},
                        Case{"ext4", EXT4_SUPER_MAGIC, false}, Case{"XFS", XFS_SUPER_MAGIC, false},
                        Case{"tmpfs", TMPFS_MAGIC, false}, Case{"Btrfs", BTRFS_SUPER_MAGIC, false},
                        Case{"FUSE", 0x65735546, false}}) {
    SCOPED_TRACE(c.what);
    const OnFileSystem on(c.type);
    test::TempDir dir;
    const fs::path lock = dir / std::string(kLockFileName);
    const std::string holder = "dkt-process_month (pid " + std::to_string(::getpid()) + ")";
    {
      FolderLock held(dir.path(), "dkt-process_month");
      // While the lock is held, the folder can still be locked by a fresh open exactly on network
      // systems, and the name file exactly on local ones.
      EXPECT_EQ(lockable(dir.path(), O_RDONLY | O_DIRECTORY), c.network);
      EXPECT_EQ(lockable(lock, O_RDWR), !c.network);
      // The label, pid and newline are written in both modes, so a waiter can name the holder
      // either way.
      EXPECT_EQ(test::read_file(lock), holder + "\n");
      expect_second_gives_up(dir.path(), holder);
    }
    // On release, the name file is emptied but left in place, and it is free to lock.
    EXPECT_EQ(test::read_file(lock), "");
    EXPECT_TRUE(lockable(lock, O_RDWR));
  }
}

TEST(FolderLock, WhereAFolderTakesNoLockItsNameFileIsLockedInstead) {
  // FoldersTakeNoLock makes locking a directory fail with the given errno; each of these four
  // errors moves the lock to the name file.
  for (const int err : {EBADF, ENOLCK, EOPNOTSUPP, EINVAL}) {
    SCOPED_TRACE(std::strerror(err));
    const FoldersTakeNoLock nfs(err);
    test::TempDir dir;
    const fs::path lock = dir / std::string(kLockFileName);
    const std::string holder = "dkt-process_month (pid " + std::to_string(::getpid()) + ")";
    std::vector<std::string> heard;
    {
      FolderLock held(dir.path(), "dkt-process_month");
      EXPECT_EQ(test::read_file(lock), holder + "\n");
      try {
        FolderLock second(dir.path(), "dkt-edits", 100ms,
                          [&](const std::string& message) { heard.push_back(message); });
        ADD_FAILURE() << "the second lock was taken";
      } catch (const TimeoutError& e) {
        // The 100 ms wait appears as "0 s" in both messages, which show whole seconds.
        EXPECT_EQ(std::string(e.what()),
                  "data folder is busy: " + holder + " is still changing it; gave up after 0 s");
      }
    }
    // heard is compared after the holder's scope, once both attempts have finished; it holds
    // exactly one announcement.
    EXPECT_EQ(heard, std::vector<std::string>{"data folder is busy: " + holder +
                                              " is changing it; waiting up to 0 s"});
    EXPECT_EQ(test::read_file(lock), "");
    // Once released, the folder is taken again with no wait.
    EXPECT_NO_THROW(FolderLock(dir.path(), "dkt-edits", 0ms));
  }
}

// The name file is then the lock, so one that is not a plain file of ours leaves the folder
// unlocked: an error before anything is done, and what stands there stays as it was.
TEST(FolderLock, WhereTheNameFileIsTheLockOneNotOursIsAnError) {
  const std::string budget = "rent,1200\nfood,400\n";
  // Each case leaves something other than a plain file of ours at the name file's path.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&, const fs::path&)>>>
      cases = {
          {"a link to a file of the user's",
           [](const fs::path& lock, const fs::path& user) {
             fs::create_symlink(user / "budget.csv", lock);
           }},
          {"a link to nothing",
           [](const fs::path& lock, const fs::path& user) {
             fs::create_symlink(user / "nothing-here", lock);
           }},
          {"a second name of a file of the user's",
           [](const fs::path& lock, const fs::path& user) {
             fs::create_hard_link(user / "budget.csv", lock);
           }},
          {"a directory",
           [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
      };
  // The body runs once for each setup where the name file is the lock; network selects the
  // expected error text.
  where_the_name_file_is_the_lock([&](bool network) {
    for (const auto& [what, put] : cases) {
      SCOPED_TRACE(what);
      test::TempDir dir;
      const fs::path data = dir / "data", user = dir / "user",
                     lock = data / std::string(kLockFileName);
      test::write_file(user / "budget.csv", budget);
      // This marked temporary survives the failed attempt, which shows that no clearing runs
      // before the lock is taken.
      test::write_file(data / "processed/2025-04.json.dkt-Ab3dE9.tmp", "{");
      put(lock, user);
      try {
        // Here the failure is an OSError and not a timeout, so even a zero wait must not succeed.
        FolderLock held(data, "dkt-process_month", 0ms);
        ADD_FAILURE() << "the folder was taken";
      } catch (const OSError& e) {
        // The message gives the folder and the errno text: EOPNOTSUPP's on a network system,
        // ENOLCK's otherwise.
        EXPECT_EQ(std::string(e.what()),
                  "cannot lock " + data.string() + ": " +
                      (network ? "Operation not supported" : "No locks available"));
      }
      EXPECT_EQ(test::read_file(user / "budget.csv"), budget);
      // The dangling link's target must not have been created.
      EXPECT_FALSE(fs::exists(fs::symlink_status(user / "nothing-here")));
      EXPECT_TRUE(fs::exists(data / "processed/2025-04.json.dkt-Ab3dE9.tmp"));
    }
  });
}

// Two accounts share the folder through a group of theirs. Where the name file is the lock,
// whoever made it, the other takes it too, and each waits while the other holds it.
TEST(FolderLock, EveryMemberOfTheFoldersGroupTakesItsLockWhoeverMadeTheLockFile) {
  // Acting as two other accounts needs root; otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other accounts";
  where_the_name_file_is_the_lock([&](bool) {
    test::TempDir dir;
    const fs::path data = dir / "data", lock = data / std::string(kLockFileName);
    fs::create_directories(data / "processed");
    test::share_with_group(dir.path(), data);
    // Each member in turn makes a fresh name file, so ownership by either member is tried against
    // the other.
    for (const uid_t maker : {test::kFirstMember, test::kSecondMember}) {
      const uid_t other = maker == test::kFirstMember ? test::kSecondMember : test::kFirstMember;
      SCOPED_TRACE("lock file made by " + std::to_string(maker));
      fs::remove(lock);
      // as_member runs the body as that account and reports whether it went well; the temporary
      // lock is taken and released at once.
      EXPECT_TRUE(test::as_member(maker, [&] { FolderLock(data, "dkt-process_month", 0ms); }));
      struct stat st {};
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, maker);
      EXPECT_EQ(st.st_gid, test::kSharedGroup);
      // 0660 means the file belongs to its maker, lies in the shared group, and is readable and
      // writable by owner and group only.
      EXPECT_EQ(st.st_mode & 07777, 0660u);

      // ready tells the parent that the child holds the lock, and go tells the child to let it go.
      // Without ready, the other member might try before the child locks and succeed.
      int ready[2], go[2];
      ASSERT_EQ(::pipe(ready), 0);
      ASSERT_EQ(::pipe(go), 0);
      // start_as_member returns the pid of the process holding the lock, which the waiter's
      // message must name.
      const pid_t holder = test::start_as_member(maker, [&] {
        FolderLock held(data, "dkt-process_month", 0ms);
        char byte = 'x';
        EXPECT_EQ(::write(ready[1], &byte, 1), 1);
        EXPECT_EQ(::read(go[0], &byte, 1), 1);
      });
      char byte = 0;
      // This read blocks until the holder has taken the lock.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      EXPECT_TRUE(test::as_member(other, [&] {
        try {
          FolderLock second(data, "dkt-edits", 100ms);
          ADD_FAILURE() << "the second lock was taken";
        } catch (const TimeoutError& e) {
          EXPECT_EQ(std::string(e.what()), "data folder is busy: dkt-process_month (pid " +
                                               std::to_string(holder) +
                                               ") is still changing it; gave up after 0 s");
        }
      }));
      // Sending the byte unblocks the holder's read on go, so it returns and releases the lock.
      EXPECT_EQ(::write(go[1], &byte, 1), 1);
      EXPECT_TRUE(test::finished_well(holder));
      for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

      // After the holder has finished, the other member takes the lock with no wait, and the name
      // file is left empty.
      EXPECT_TRUE(test::as_member(other, [&] { FolderLock(data, "dkt-edits", 0ms); }));
      EXPECT_EQ(test::read_file(lock), "");
    }
  });
}

// Whatever the umask, `.dkt-lock` is readable by each class that may read the folder and
// writable by each that may write it, in the folder's group.
TEST(FolderLock, TheLockFileIsForWhoeverMayReadAndWriteTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  struct Case {
    mode_t folder, lock;
  };
  // Each folder mode maps to a file mode with its read and write bits for every class and no
  // execute bits; for example, 0750 gives 0640 and 0777 gives 0666.
  for (const Case c : {Case{0700, 0600}, Case{0750, 0640}, Case{0755, 0644}, Case{0770, 0660},
                       Case{0775, 0664}, Case{0777, 0666}}) {
    SCOPED_TRACE(::testing::Message() << "folder mode " << std::oct << c.folder);
    test::TempDir dir;
    const fs::path data = dir / "data", lock = data / std::string(kLockFileName);
    fs::create_directories(data);
    // With 0711 on the parent, the member can pass through to data without being able to list the
    // parent.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(data.c_str(), test::kFirstMember, test::kSharedGroup), 0);
    ASSERT_EQ(::chmod(data.c_str(), c.folder), 0);
    EXPECT_TRUE(test::as_member(test::kFirstMember, [&] {
      ::umask(077);
      FolderLock(data, "dkt-edits", 0ms);
    }));
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, test::kFirstMember);
    EXPECT_EQ(st.st_gid, test::kSharedGroup);
    EXPECT_EQ(st.st_mode & 07777, c.lock);
  }
}

// A full disk leaves no room for the holder's name, yet the name file it makes there is the
// lock all the same: the next writer waits, unable to say for whom.
TEST(FolderLock, OnAFullDiskTheNameFileStillLocks) {
  where_the_name_file_is_the_lock([&](bool) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    // SmallFileSystem tries to mount a 1 MiB file system at data; where it cannot, the test is
    // skipped.
    test::SmallFileSystem disk(data, 1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here";
    // Four MiB cannot fit in one, so the write stops short and the disk is full; the size check
    // confirms it.
    test::write_file(data / "filler", std::string(4 << 20, 'x'));
    ASSERT_LT(fs::file_size(data / "filler"), 4u << 20) << "the disk did not fill up";
    {
      FolderLock held(data, "dkt-process_month");
      // The name file exists but holds nothing, and it still locks.
      EXPECT_EQ(test::read_file(data / std::string(kLockFileName)), "");
      expect_second_gives_up(data, "another run (cannot tell which)");
    }
    EXPECT_NO_THROW(FolderLock(data, "dkt-edits", 0ms));
  });
}

TEST(FolderLock, AnyOtherFailureToLockTheFolderIsAnError) {
  // EIO is not among the errors that move the lock to the name file, so the constructor throws
  // instead.
  const FoldersTakeNoLock failing(EIO);
  test::TempDir dir;
  try {
    FolderLock held(dir.path(), "dkt-process_month", 0ms);
    ADD_FAILURE() << "the folder was taken";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot lock " + dir.path().string() + ": Input/output error");
  }
  // Nothing is left behind, not even a name file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FolderLock, TheHolderClearsOurTemporariesAndNothingElse) {
  test::TempDir dir;
  // The files cleared lie at the top, in processed/, and in a month folder under raw/, including
  // the name file's own marked temporary; "in/" keeps its marked file.
  const std::vector<std::string> left = {
      "dashboard_data.json.dkt-Ab3dE9.tmp", "aggregators.json.dkt-000000.tmp",
      "processed/2025-04.json.dkt-x1Y2z3.tmp",
      "raw/2025-04/plaid_i_20250401T000000Z.json.dkt-Qq9Qq9.tmp", ".dkt-lock.dkt-relock.tmp"};
  // Unmarked leftovers that is_temp_leftover accepts are kept, because is_our_temp rejects them.
  const std::vector<std::string> kept = {"processed/2025-04.json",
                                         "processed/2025-10.json.tmp",
                                         "processed/2025-04.json.x1Y2z3.tmp",
                                         "budget.json.backup.tmp",
                                         "category_cache.json.before.tmp",
                                         "raw/2025-04/statement.csv",
                                         "raw/2025-04/plaid_i_20250402T000000Z.json.tmp",
                                         "raw/2025-04/notes.tmp",
                                         "in/other.json.dkt-Ab3dE9.tmp"};
  for (const auto& name : left) test::write_file(dir / name, "{");
  for (const auto& name : kept) test::write_file(dir / name, "{}");
  { FolderLock lock(dir.path(), "dkt-process_month"); }
  for (const auto& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(test::read_file(dir / name), "{}") << name;
}

// Where the disk makes no second hard link, a download claims its name with an empty file
// before the finished file is renamed over it. The next holder clears such a name that a
// killed run left, and nothing else; a run that waits for the holder clears nothing, as the
// holder may be between a claim and its rename.
TEST(FolderLock, TheHolderClearsTheEmptyNamesDownloadsClaimedAndNothingElse) {
  test::TempDir dir;
  // Each claim is an empty .json under raw/ and a valid month, named by a prefix, an item, a
  // timestamp, and an optional "-2" or ".removed".
  const std::vector<std::string> claims = {
      "raw/2025-04/plaid_item-1_2025-04-01T093015.json",
      "raw/2025-04/plaid_item-1_2025-04-01T093015-2.json",
      "raw/2025-04/plaid_item-1_2025-04-01T093015.removed.json",
      "raw/2025-12/simplefin_bank_2025-12-01T000000.json"};
  struct Kept {
    const char* name;
    const char* text;
  };
  // Kept entries differ from claims in one respect each: content, extension, folder, an impossible
  // month, no raw/ month at all, or reached through a link.
  const std::vector<Kept> kept = {{"raw/2025-04/plaid_item-1_2025-04-02T093015.json", "{}"},
                                  {"raw/2025-04/statement.csv", ""},
                                  {"raw/2025-04/plaid_notes.json", ""},
                                  {"raw/2025-04/plaid_item-1_2025-04-01T093015.csv", ""},
                                  {"raw/inbox/plaid_item-1_2025-04-01T093015.json", ""},
                                  {"raw/2025-13/plaid_item-1_2025-04-01T093015.json", ""},
                                  {"plaid_item-1_2025-04-01T093015.json", ""},
                                  {"processed/plaid_item-1_2025-04-01T093015.json", ""},
                                  {"elsewhere/simplefin_bank_2025-05-01T000000.json", ""},
                                  {"user/empty.json", ""}};
  for (const auto& k : kept) test::write_file(dir / k.name, k.text);
  fs::create_directories(dir / "raw/2025-06");
  // raw/2025-05 is a link to elsewhere, and the empty file reached through it must not be cleared.
  fs::create_directory_symlink(dir / "elsewhere", dir / "raw/2025-05");
  fs::create_symlink(dir / "user/empty.json", dir / "raw/2025-06/plaid_a_2025-06-01T000000.json");
  // Both entries in raw/2025-06 are empty and named like claims, yet one is a link and the other a
  // second name of a user's file, and both are kept.
  fs::create_hard_link(dir / "user/empty.json", dir / "raw/2025-06/plaid_b_2025-06-01T000000.json");
  const std::string holder = "dkt-process_month (pid " + std::to_string(::getpid()) + ")";
  {
    FolderLock held(dir.path(), "dkt-process_month");
    // The claims are made after the holder's own clearing, as a killed run would leave them.
    for (const auto& name : claims) test::write_file(dir / name, "");
    // The waiter gives up without clearing anything, and every claim is still there.
    expect_second_gives_up(dir.path(), holder);
    for (const auto& name : claims) EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  { FolderLock next(dir.path(), "dkt-edits"); }
  for (const auto& name : claims) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& k : kept) EXPECT_EQ(test::read_file(dir / k.name), k.text) << k.name;
  for (const char* name :
       {"raw/2025-06/plaid_a_2025-06-01T000000.json", "raw/2025-06/plaid_b_2025-06-01T000000.json"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << name;
}

// A missing path and a regular file are both accepted without error, and nothing is created or
// changed.
TEST(FolderLock, AFolderThatIsNotThereIsNeitherLockedNorMade) {
  test::TempDir dir;
  EXPECT_NO_THROW(FolderLock(dir / "missing", "dkt-edits", 0ms));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  test::write_file(dir / "file", "x");
  EXPECT_NO_THROW(FolderLock(dir / "file", "dkt-edits", 0ms));
  EXPECT_EQ(test::read_file(dir / "file"), "x");
}

TEST(FolderLock, AFolderThatCannotBeOpenedIsAnErrorBeforeAnythingIsDone) {
  test::TempDir dir;
  // A link to itself makes the open fail with ELOOP.
  fs::create_symlink(dir / "loop", dir / "loop");
  try {
    FolderLock lock(dir / "loop", "dkt-edits", 0ms);
    ADD_FAILURE() << "the folder was taken";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot lock " + (dir / "loop").string() + ": Too many levels of symbolic links");
  }
  // Only the loop link remains, so no lock file was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace dkt
