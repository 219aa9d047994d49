#include "toolkit/prefs/secret_store.h"

#include <libsecret/secret.h>

namespace tk::prefs {

struct LibsecretStore::Schema {
  std::string name;
  SecretSchema schema;
};

namespace {

[[noreturn]] void raise(GError* error, const char* what) {
  std::string msg = std::string(what) + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  throw SecretStoreError(msg);
}

}  // namespace

LibsecretStore::LibsecretStore(std::string schemaName, std::string labelPrefix)
    : labelPrefix_(std::move(labelPrefix)), schema_(new Schema{std::move(schemaName), {}}) {
  schema_->schema.name = schema_->name.c_str();
  schema_->schema.flags = SECRET_SCHEMA_NONE;
  schema_->schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema_->schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

LibsecretStore::~LibsecretStore() { delete schema_; }

std::optional<std::string> LibsecretStore::read(const std::string& key) {
  GError* error = nullptr;
  gchar* value =
      secret_password_lookup_sync(&schema_->schema, nullptr, &error, "key", key.c_str(), nullptr);
  if (error) raise(error, "reading a secret failed");
  if (!value) return std::nullopt;
  std::string out(value);
  secret_password_free(value);
  return out;
}

void LibsecretStore::write(const std::string& key, const std::string& value) {
  GError* error = nullptr;
  const std::string label = labelPrefix_ + key;
  gboolean ok = secret_password_store_sync(&schema_->schema, SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), value.c_str(), nullptr, &error, "key",
                                           key.c_str(), nullptr);
  if (!ok || error) raise(error, "storing a secret failed");
}

void LibsecretStore::remove(const std::string& key) {
  GError* error = nullptr;
  secret_password_clear_sync(&schema_->schema, nullptr, &error, "key", key.c_str(), nullptr);
  if (error) raise(error, "removing a secret failed");
}

void LibsecretStore::clear() {
  GError* error = nullptr;
  // No attribute but the schema: every item of this store.
  secret_password_clear_sync(&schema_->schema, nullptr, &error, nullptr);
  if (error) raise(error, "removing secrets failed");
}

}  // namespace tk::prefs
