// Secret Service (libsecret) backend of the credential store, for Linux desktops.
#include <gio/gio.h>
#include <libsecret/secret.h>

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

}  // namespace

std::optional<std::string> read(const std::string& service, const std::string& user) {
  ErrorHolder e;
  gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &e.error, "service",
                                              service.c_str(), "username", user.c_str(), nullptr);
  if (e.error) raise(e.error, "lookup");
  if (!secret) return std::nullopt;
  std::string text = secret;
  secret_password_free(secret);
  return text;
}

void write(const std::string& service, const std::string& user, const std::string& text) {
  ErrorHolder e;
  const std::string label = "Autodesk sign-in (" + service + ", " + user + ")";
  const gboolean ok = secret_password_store_sync(
      token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &e.error,
      "service", service.c_str(), "username", user.c_str(), nullptr);
  if (e.error) raise(e.error, "store");
  if (!ok) throw StoreError("Secret Service store failed.");
}

bool erase(const std::string& service, const std::string& user) {
  ErrorHolder e;
  const gboolean removed =
      secret_password_clear_sync(token_schema(), nullptr, &e.error, "service", service.c_str(),
                                 "username", user.c_str(), nullptr);
  if (e.error) raise(e.error, "delete");
  return removed;
}

}  // namespace ferntide::credential_store
