// A Secret Service that cannot store: its default collection gone, as on a desktop whose
// login keyring was never made. A secret kept beforehand in the session collection is still
// found. Only for suites that run in a keyring of their own (nothing brings the default back).
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <stdexcept>
#include <string>

#include "src/platform/app_dirs.hpp"

namespace dkt::desktop::testing {

// Stored as the keychain stores it, but where losing the default collection keeps it.
inline void keep_in_session_collection(const std::string& account, const std::string& secret) {
  static const SecretSchema schema = {
      "com.orvandel.ducatly.GenericPassword",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  GError* error = nullptr;
  secret_password_store_sync(&schema, "/org/freedesktop/secrets/collection/session", "test",
                             secret.c_str(), nullptr, &error, "service", kAppIdentifier, "account",
                             account.c_str(), nullptr);
  if (error) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("could not keep the secret: " + why);
  }
}

// Deletes the login collection, the one the default alias names.
inline void drop_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GVariant* reply =
      bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.secrets",
                                        "/org/freedesktop/secrets/collection/login",
                                        "org.freedesktop.Secret.Collection", "Delete", nullptr,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error)
          : nullptr;
  if (reply) g_variant_unref(reply);
  if (bus) g_object_unref(bus);
  if (error) {
    std::string why = error->message;
    g_error_free(error);
    throw std::runtime_error("could not drop the default collection: " + why);
  }
}

}  // namespace dkt::desktop::testing
