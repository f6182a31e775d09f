// Keychain entries in a real Secret Service (suite Keyring*, run inside a private session
// bus), and the keychain's answers when no Secret Service is there or none answers.
#include "src/connectors/keychain.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "desktop_test_support.hpp"
#include "src/commands/reply.hpp"

namespace dkt::desktop {
namespace {

using testing::ScopedEnv;

using testing::error_of;

// Runs against a real Secret Service. Entries are keyed by account name, and a second write
// replaces the first. Deleting one entry leaves the others in place, and reading a missing entry
// gives nullopt.
TEST(KeyringEntries, WriteReplaceReadAndDeleteByAccountName) {
  EXPECT_EQ(keychain_read("test_entry"), std::nullopt);
  keychain_write("test_entry", "first secret \xc3\xa9");
  keychain_write("other_entry", "other");
  EXPECT_EQ(keychain_read("test_entry"), "first secret \xc3\xa9");
  keychain_write("test_entry", "second");
  EXPECT_EQ(keychain_read("test_entry"), "second");
  keychain_delete("test_entry");
  EXPECT_EQ(keychain_read("test_entry"), std::nullopt);
  EXPECT_EQ(keychain_read("other_entry"), "other");
  // Deleting what is not there succeeds.
  keychain_delete("test_entry");
  // An account name built by `plaid_item_account` for an item never stored deletes without error
  // too.
  keychain_delete(plaid_item_account("never-linked"));
}

// Both account names fail with the same "create keychain entry" message on read, write and delete
// alike.
TEST(Keychain, AnAccountTheKeyringCannotNameIsRefusedBeforeAnyCall) {
  for (const std::string& account : {std::string(), std::string("bad\xff")}) {
    EXPECT_EQ(error_of([&] { keychain_read(account); }), "create keychain entry");
    EXPECT_EQ(error_of([&] { keychain_write(account, "s"); }), "create keychain entry");
    EXPECT_EQ(error_of([&] { keychain_delete(account); }), "create keychain entry");
  }
}

// The bus address names a socket path that is never created, and `DISPLAY` is unset. Read and
// delete errors carry a fixed prefix followed by the underlying detail, while write has a single
// fixed message.
TEST(Keychain, NoSessionBusFailsEachCallWithItsMessage) {
  dkt::test::TempDir tmp;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string());
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_TRUE(error_of([] { keychain_read("plaid_secret"); }).starts_with("read keychain: "));
  EXPECT_EQ(error_of([] { keychain_write("plaid_secret", "s"); }), "write to OS keychain");
  EXPECT_TRUE(
      error_of([] { keychain_delete("plaid_secret"); }).starts_with("delete keychain entry: "));
}

// A bus socket that takes connections and never says a word.
class SilentBus {
 public:
  // Binds and listens on a Unix socket at `path` but never reads or writes, so clients connect and
  // then wait. `snprintf` keeps the path within `sun_path`. A failed bind or listen throws, so the
  // test stops instead of probing a missing bus.
  explicit SilentBus(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("could not open the silent bus");
    }
  }
  ~SilentBus() { ::close(fd_); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The read has to give up with its ten-second message rather than block on the silent socket.
TEST(Keychain, ABusThatNeverAnswersEndsTheCallInsteadOfHangingIt) {
  dkt::test::TempDir tmp;
  SilentBus silent(tmp / "bus");
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", silent.address());
  EXPECT_EQ(error_of([] { keychain_read("plaid_secret"); }),
            "read keychain: the Secret Service did not answer within 10 seconds");
}

}  // namespace
}  // namespace dkt::desktop
