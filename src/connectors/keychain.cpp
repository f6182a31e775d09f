/*
 * Stores, reads and deletes generic passwords in the Secret Service through libsecret's
 * synchronous calls. Each call is wrapped by bounded, so a keyring that never answers fails after
 * ten seconds. Every entry is keyed by two string attributes, service and account, and
 * keychain_entry checks them before each call. keychain_require_writable writes and deletes a
 * probe entry so a caller learns whether writes work before relying on them.
 */
#include "src/connectors/keychain.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "processing/text/utf8.hpp"
#include "src/commands/reply.hpp"
#include "src/platform/app_dirs.hpp"

namespace dkt::desktop {

namespace {

constexpr std::chrono::seconds kAnswerWithin{10};

const SecretSchema* schema() {
  // The attribute list ends with a null name entry, and the zero and null fields after it fill the
  // schema's remaining members.
  static const SecretSchema s = {
      "com.orvandel.ducatly.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

// Runs one keyring call with a cancellable that a watchdog trips when the Secret Service has
// not answered in time. Answers the failure's text, or nothing on success.
std::optional<std::string> bounded(const std::function<void(GCancellable*, GError**)>& call) {
  GCancellable* cancellable = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool timed_out = false;
  // The watchdog waits at most ten seconds. The predicate covers spurious wakeups and a call that
  // finishes before the wait even starts.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, kAnswerWithin, [&] { return finished; })) {
      timed_out = true;
      // Cancelling lets the blocked libsecret call on the other thread return with an error.
      g_cancellable_cancel(cancellable);
    }
  });
  GError* error = nullptr;
  // The call runs on this thread and shares the locals with the watchdog by reference, so the join
  // below must come before they leave scope.
  call(cancellable, &error);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
  // Joining before the unref keeps the watchdog from touching a freed cancellable.
  watchdog.join();
  g_object_unref(cancellable);

  if (!error) return std::nullopt;
  // On a timeout the cancellation's own message is replaced, so the caller's text says the keyring
  // did not answer.
  std::string why = timed_out ? "the Secret Service did not answer within " +
                                    std::to_string(kAnswerWithin.count()) + " seconds"
                              : std::string(error->message ? error->message : "unknown error");
  g_error_free(error);
  return why;
}

}  // namespace

std::string plaid_item_account(const std::string& item_id) {
  return "plaid_item_" + item_id;
}

KeychainEntry keychain_entry(const std::string& account) {
  // Attribute values travel over D-Bus as strings, which must be UTF-8.
  if (account.empty() || !text::valid_utf8(account)) throw CommandError("create keychain entry");
  return {kAppIdentifier, account};
}

std::optional<std::string> keychain_read(const std::string& account) {
  KeychainEntry entry = keychain_entry(account);
  gchar* found = nullptr;
  auto failure = bounded([&](GCancellable* cancellable, GError** error) {
    found =
        secret_password_lookup_sync(schema(), cancellable, error, "service", entry.service.c_str(),
                                    "account", entry.account.c_str(), nullptr);
  });
  if (failure) {
    // A value that came back along with an error is still freed with libsecret's call before
    // throwing.
    if (found) secret_password_free(found);
    throw CommandError("read keychain: " + *failure);
  }
  if (!found) return std::nullopt;
  // Copies the secret out of libsecret's buffer, which is then freed with the matching call.
  std::string secret = found;
  secret_password_free(found);
  return secret;
}

void keychain_write(const std::string& account, const std::string& secret) {
  KeychainEntry entry = keychain_entry(account);
  const std::string label = "Ducatly " + entry.account;
  gboolean stored = FALSE;
  auto failure = bounded([&](GCancellable* cancellable, GError** error) {
    stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), cancellable, error,
        "service", entry.service.c_str(), "account", entry.account.c_str(), nullptr);
  });
  // A reported error and a false result both mean nothing was stored, and the keyring's own reason
  // is not passed on.
  if (failure || !stored) throw CommandError("write to OS keychain");
}

void keychain_require_writable() {
  constexpr const char* kProbeAccount = "keyring_check";
  try {
    keychain_write(kProbeAccount, "check");
    // A failure in either step, the delete included, becomes the one message that tells the user
    // what to start.
    keychain_delete(kProbeAccount);
  } catch (const CommandError&) {
    throw CommandError(
        "the desktop keyring cannot keep secrets: start and unlock a desktop keyring (Secret "
        "Service, as GNOME Keyring provides), then try again; the token was not used");
  }
}

void keychain_delete(const std::string& account) {
  KeychainEntry entry = keychain_entry(account);
  auto failure = bounded([&](GCancellable* cancellable, GError** error) {
    // The cleared flag that libsecret returns is ignored, so deleting an entry that does not exist
    // succeeds.
    secret_password_clear_sync(schema(), cancellable, error, "service", entry.service.c_str(),
                               "account", entry.account.c_str(), nullptr);
  });
  if (failure) throw CommandError("delete keychain entry: " + *failure);
}

}  // namespace dkt::desktop
