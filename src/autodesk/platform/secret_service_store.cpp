// Secret Service (libsecret) backend of the credential store, for Linux desktops.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <mutex>

#include "autodesk/credential_store.h"

namespace ferntide::credential_store {

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {"org.ferntide.AutodeskConnector.Token",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// No session bus at all (GIO's "Cannot autolaunch D-Bus without X11 $DISPLAY" or "Could not
// connect"), or a bus on which nobody provides org.freedesktop.secrets: there is no store to
// use. A locked or missing collection is a different failure and is reported as such.
bool means_no_backend(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;
  return error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_SERVICE_UNKNOWN;
}

[[noreturn]] void raise(const GError* error, const char* action) {
  const std::string text = std::string("Secret Service ") + action + " failed: " + error->message;
  if (means_no_backend(error)) throw Unavailable(text);
  throw StoreError(text);
}

// The item that held the entry at the last read, so that reading the same entry again asks for
// its secret directly. Every search of the service keeps its D-Bus reply alive inside libsecret
// 0.20 (about 1 KiB a search, lookups included), and the connector reads its token before each
// request to the cloud: searching every time grew a day-long process by megabytes.
struct KnownItem {
  std::string service;
  std::string user;
  SecretItem* item = nullptr;
};
std::mutex known_mutex;
KnownItem known;

void forget_known_item() {
  if (known.item) g_object_unref(known.item);
  known = {};
}

// The item's loaded secret as text, or nullopt when it has none (or not as text).
std::optional<std::string> secret_text(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::nullopt;
  const gchar* text = secret_value_get_text(value);
  std::optional<std::string> result;
  if (text) result = text;
  secret_value_unref(value);
  return result;
}

}  // namespace

std::optional<std::string> read(const std::string& service, const std::string& user) {
  std::lock_guard lock(known_mutex);
  if (known.item && known.service == service && known.user == user) {
    ErrorHolder e;
    if (secret_item_load_secret_sync(known.item, nullptr, &e.error)) {
      if (auto text = secret_text(known.item)) return text;
    }
    // Deleted, replaced or locked since the last read: search again.
    forget_known_item();
  }

  ErrorHolder e;
  SecretService* secret_service =
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.error);
  if (e.error) raise(e.error, "lookup");
  GHashTable* attributes = secret_attributes_build(token_schema(), "service", service.c_str(),
                                                   "username", user.c_str(), nullptr);
  GList* items = secret_service_search_sync(
      secret_service, token_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &e.error);
  g_hash_table_unref(attributes);
  g_object_unref(secret_service);
  if (e.error) raise(e.error, "lookup");
  std::optional<std::string> text;
  if (items) {
    auto* item = static_cast<SecretItem*>(items->data);
    text = secret_text(item);
    if (text) known = {service, user, SECRET_ITEM(g_object_ref(item))};
  }
  g_list_free_full(items, g_object_unref);
  return text;
}

void write(const std::string& service, const std::string& user, const std::string& text) {
  std::lock_guard lock(known_mutex);
  forget_known_item();
  ErrorHolder e;
  const std::string label = "Autodesk sign-in (" + service + ", " + user + ")";
  const gboolean ok = secret_password_store_sync(
      token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &e.error,
      "service", service.c_str(), "username", user.c_str(), nullptr);
  if (e.error) raise(e.error, "store");
  if (!ok) throw StoreError("Secret Service store failed.");
}

bool erase(const std::string& service, const std::string& user) {
  std::lock_guard lock(known_mutex);
  forget_known_item();
  ErrorHolder e;
  const gboolean removed =
      secret_password_clear_sync(token_schema(), nullptr, &e.error, "service", service.c_str(),
                                 "username", user.c_str(), nullptr);
  if (e.error) raise(e.error, "delete");
  return removed;
}

}  // namespace ferntide::credential_store
