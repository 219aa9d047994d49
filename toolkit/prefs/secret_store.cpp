#include "toolkit/prefs/secret_store.h"

// The D-Bus path calls (search, unlock, aliases) are in libsecret's part marked as subject to
// change; they have kept their form since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <utility>
#include <vector>

namespace tk::prefs {

struct LibsecretStore::State {
  enum class Phase { closed, opening, open, failed };
  enum class Kind { store, remove, clear };
  struct Change {
    Kind kind = Kind::store;
    std::string key{};
    std::string value{};
    // What memory held before the change: one key's value, or every value for a clear.
    std::optional<std::string> previous{};
    std::map<std::string, std::string> previousAll{};
    Done done{};
  };

  std::string schemaName;
  std::string labelPrefix;
  SecretSchema schema{};
  GCancellable* cancellable = g_cancellable_new();
  SecretService* service = nullptr;  // ours once opened (see openService)
  bool gone = false;    // the store was destroyed: no callback of the caller runs any more
  int promptsOpen = 0;  // the service's prompts in front of the user now

  Phase phase = Phase::closed;
  std::string openFailure;
  std::optional<Promise<void>> opening;
  std::map<std::string, std::string> items;  // what the service holds once the queue has run
  std::map<std::string, int> waiting;        // changes queued per key
  int clearsWaiting = 0;
  std::deque<Change> queue;
  bool running = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (service != nullptr) g_object_unref(service);
    g_object_unref(cancellable);
  }
};

namespace {

using State = LibsecretStore::State;

// What a libsecret call's user data carries: the state it reports to, alive as long as the call.
struct Call {
  std::shared_ptr<State> state;
};

std::string describe(GError* error, const char* what) {
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
}

// The secret service's prompts (to unlock or create a keyring) go through this subclass of
// libsecret's service, so the store knows while one is in front of the user. A prompt completes
// only when the user answers or dismisses it: libsecret sets no time limit.
// The store's state a service reports its prompts to, kept on the service object.
constexpr char kStateKey[] = "vex-secret-store-state";

std::shared_ptr<State> stateOf(gpointer service) {
  auto* weak = static_cast<std::weak_ptr<State>*>(g_object_get_data(G_OBJECT(service), kStateKey));
  return weak != nullptr ? weak->lock() : nullptr;
}

void onPromptPerformed(GObject* source, GAsyncResult* result, gpointer data) {
  GTask* task = G_TASK(data);
  GError* error = nullptr;
  GVariant* answer = secret_prompt_perform_finish(SECRET_PROMPT(source), result, &error);
  if (auto s = stateOf(g_task_get_source_object(task))) --s->promptsOpen;
  if (error != nullptr) {
    g_task_return_error(task, error);
  } else {
    g_task_return_pointer(task, answer, reinterpret_cast<GDestroyNotify>(g_variant_unref));
  }
  g_object_unref(task);
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(self, cancellable, callback, data);
  if (auto s = stateOf(self)) ++s->promptsOpen;
  secret_prompt_perform(prompt, nullptr, returnType, cancellable, onPromptPerformed, task);
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void vexSecretServiceClassInit(gpointer klass, gpointer) {
  auto* service = reinterpret_cast<SecretServiceClass*>(klass);
  service->prompt_async = promptAsync;
  service->prompt_finish = promptFinish;
}

GType vexSecretServiceType() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(SECRET_TYPE_SERVICE, &parent);
    return g_type_register_static_simple(SECRET_TYPE_SERVICE, "VexSecretService", parent.class_size,
                                         vexSecretServiceClassInit, parent.instance_size, nullptr,
                                         static_cast<GTypeFlags>(0));
  }();
  return type;
}

// The attributes naming one key (none: every item of the schema); the table owns its value.
GHashTable* keyAttributes(const std::string& key) {
  GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  if (!key.empty())
    g_hash_table_insert(attributes, const_cast<char*>("key"), g_strdup(key.c_str()));
  return attributes;
}

void check(const State& s) {
  if (s.phase == State::Phase::open) return;
  if (s.phase == State::Phase::failed) {
    throw SecretStoreError("the secret service is unavailable: " + s.openFailure);
  }
  throw SecretStoreError("the secret service has not answered yet");
}

void runNext(const std::shared_ptr<State>& s);

// The front change has its answer: memory goes back where the service refused it and no later
// change to the key is waiting; then the caller is told and the next change goes.
void finishChange(const std::shared_ptr<State>& s, const std::string& failure) {
  State::Change change = std::move(s->queue.front());
  s->queue.pop_front();
  s->running = false;
  if (change.kind == State::Kind::clear) {
    --s->clearsWaiting;
    if (!failure.empty() && s->clearsWaiting == 0) {
      for (const auto& [key, value] : change.previousAll) {
        if (s->waiting[key] == 0 && !s->items.contains(key)) s->items[key] = value;
      }
    }
  } else {
    const bool last = --s->waiting[change.key] == 0;
    if (!failure.empty() && last && s->clearsWaiting == 0) {
      if (change.previous) {
        s->items[change.key] = *change.previous;
      } else {
        s->items.erase(change.key);
      }
    }
  }
  if (!s->gone && change.done) change.done(failure);
  runNext(s);
}

void onVerified(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  GError* error = nullptr;
  SecretValue* held = secret_service_lookup_finish(s->service, result, &error);
  const std::string& wanted = s->queue.front().value;
  std::string failure;
  if (error) {
    failure = describe(error, "reading back a stored secret failed");
  } else if (held == nullptr) {
    failure = "the secret service did not keep the secret";
  } else {
    gsize length = 0;
    const gchar* bytes = secret_value_get(held, &length);
    if (std::string(bytes, length) != wanted)
      failure = "the secret service did not keep the secret";
  }
  if (held) secret_value_unref(held);
  finishChange(s, failure);
}

// A prompt the user dismissed answers the store as done: only reading the secret back tells
// whether the service holds it.
void onStored(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  GError* error = nullptr;
  const bool ok = secret_service_store_finish(s->service, result, &error);
  if (!ok || error) {
    finishChange(s, describe(error, "storing a secret failed"));
    return;
  }
  GHashTable* attributes = keyAttributes(s->queue.front().key);
  secret_service_lookup(s->service, &s->schema, attributes, s->cancellable, onVerified,
                        call.release());
  g_hash_table_unref(attributes);
}

void store(std::unique_ptr<Call> call) {
  const auto& s = call->state;
  const State::Change& change = s->queue.front();
  const std::string label = s->labelPrefix + change.key;
  SecretValue* value =
      secret_value_new(change.value.data(), static_cast<gssize>(change.value.size()), "text/plain");
  GHashTable* attributes = keyAttributes(change.key);
  secret_service_store(s->service, &s->schema, attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                       value, s->cancellable, onStored, call.release());
  g_hash_table_unref(attributes);
  secret_value_unref(value);
}

// How an unlock through the service's prompt ended: the failure (`what` names the step), or
// nothing when it unlocked something; a prompt the user dismissed unlocks nothing.
std::optional<std::string> unlockFailure(SecretService* service, GAsyncResult* result,
                                         const char* what) {
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  const gint count = secret_service_unlock_dbus_paths_finish(service, result, &unlocked, &error);
  if (unlocked) g_strfreev(unlocked);
  if (error) return describe(error, what);
  if (count < 1) return std::string(kKeyringLockedFailure);
  return std::nullopt;
}

void onKeyringUnlocked(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  if (auto failed = unlockFailure(s->service, result, "unlocking the keyring failed")) {
    finishChange(s, *failed);
  } else {
    store(std::move(call));
  }
}

// A service refuses to create an item in a locked keyring: the keyring that keeps new items is
// unlocked first, through the service's prompt when it is locked. Without one, storing creates it.
void onDefaultKeyring(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  GError* error = nullptr;
  gchar* path = secret_service_read_alias_dbus_path_finish(s->service, result, &error);
  if (error) {
    finishChange(s, describe(error, "finding the keyring failed"));
    return;
  }
  if (path == nullptr) {
    store(std::move(call));
    return;
  }
  const gchar* paths[] = {path, nullptr};
  secret_service_unlock_dbus_paths(s->service, paths, s->cancellable, onKeyringUnlocked,
                                   call.release());
  g_free(path);
}

void onCleared(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  GError* error = nullptr;
  secret_service_clear_finish(s->service, result, &error);
  finishChange(s, error ? describe(error, "removing a secret failed") : std::string());
}

void runNext(const std::shared_ptr<State>& s) {
  if (s->running || s->queue.empty()) return;
  s->running = true;
  const State::Change& change = s->queue.front();
  auto call = std::make_unique<Call>(Call{s});
  switch (change.kind) {
    case State::Kind::store:
      secret_service_read_alias_dbus_path(s->service, "default", s->cancellable, onDefaultKeyring,
                                          call.release());
      break;
    case State::Kind::remove:
    case State::Kind::clear: {
      // A clear names no attribute but the schema: every item of this store.
      GHashTable* attributes =
          keyAttributes(change.kind == State::Kind::remove ? change.key : std::string());
      secret_service_clear(s->service, &s->schema, attributes, s->cancellable, onCleared,
                           call.release());
      g_hash_table_unref(attributes);
      break;
    }
  }
}

void enqueue(const std::shared_ptr<State>& s, State::Change change) {
  if (change.kind == State::Kind::clear) {
    ++s->clearsWaiting;
  } else {
    ++s->waiting[change.key];
  }
  s->queue.push_back(std::move(change));
  runNext(s);
}

void finishOpening(const std::shared_ptr<State>& s, std::string failure) {
  if (failure.empty()) {
    s->phase = State::Phase::open;
  } else {
    s->phase = State::Phase::failed;
    s->openFailure = std::move(failure);
  }
  auto promise = std::exchange(s->opening, std::nullopt);
  if (!promise) return;
  if (s->phase == State::Phase::open) {
    promise->setValue();
  } else {
    promise->setError(std::make_exception_ptr(SecretStoreError(s->openFailure)));
  }
}

void onSearched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  GError* error = nullptr;
  GList* found = secret_service_search_finish(s->service, result, &error);
  if (error) {
    finishOpening(s, describe(error, "reading the secrets failed"));
    return;
  }
  std::map<std::string, std::string> items;
  std::string failure;
  for (GList* at = found; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    const auto* key = static_cast<const char*>(g_hash_table_lookup(attributes, "key"));
    SecretValue* value = secret_item_get_secret(item);
    if (key != nullptr && value == nullptr) failure = kKeyringLockedFailure;
    if (key != nullptr && value != nullptr) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      items[key] = std::string(bytes, length);
    }
    if (value != nullptr) secret_value_unref(value);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(found, g_object_unref);
  if (failure.empty()) {
    // Changes made while the search ran are the newer ones.
    for (auto& [key, value] : items) {
      if (!s->items.contains(key)) s->items[key] = std::move(value);
    }
  }
  finishOpening(s, std::move(failure));
}

// Every item of the schema, with its secret: read once nothing of them is locked any more.
void readAll(std::unique_ptr<Call> call) {
  const auto& s = call->state;
  GHashTable* attributes = keyAttributes("");
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  secret_service_search(s->service, &s->schema, attributes, flags, s->cancellable, onSearched,
                        call.release());
  g_hash_table_unref(attributes);
}

void onItemsUnlocked(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  if (auto failed = unlockFailure(s->service, result, "unlocking the secrets failed")) {
    finishOpening(s, *failed);
  } else {
    readAll(std::move(call));
  }
}

// Locked items are unlocked through the service's own prompt, and then read: the unlock's
// outcome is known here, where a search that unlocks on the way drops it.
void onItemsFound(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  const auto& s = call->state;
  GError* error = nullptr;
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  secret_service_search_for_dbus_paths_finish(s->service, result, &unlocked, &locked, &error);
  if (error) {
    if (unlocked) g_strfreev(unlocked);
    if (locked) g_strfreev(locked);
    finishOpening(s, describe(error, "reading the secrets failed"));
    return;
  }
  const bool anyLocked = locked != nullptr && locked[0] != nullptr;
  if (anyLocked) {
    secret_service_unlock_dbus_paths(s->service, const_cast<const gchar**>(locked), s->cancellable,
                                     onItemsUnlocked, call.release());
  } else {
    readAll(std::move(call));
  }
  if (unlocked) g_strfreev(unlocked);
  if (locked) g_strfreev(locked);
}

void onService(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  if (error || service == nullptr) {
    if (service) g_object_unref(service);
    finishOpening(call->state, describe(error, "reaching the secret service failed"));
    return;
  }
  const auto& s = call->state;
  s->service = service;
  g_object_set_data_full(G_OBJECT(service), kStateKey, new std::weak_ptr<State>(s),
                         [](gpointer weak) { delete static_cast<std::weak_ptr<State>*>(weak); });
  GHashTable* attributes = keyAttributes("");
  secret_service_search_for_dbus_paths(service, &s->schema, attributes, s->cancellable,
                                       onItemsFound, call.release());
  g_hash_table_unref(attributes);
}

}  // namespace

LibsecretStore::LibsecretStore(std::string schemaName, std::string labelPrefix)
    : state_(std::make_shared<State>()) {
  state_->schemaName = std::move(schemaName);
  state_->labelPrefix = std::move(labelPrefix);
  state_->schema.name = state_->schemaName.c_str();
  state_->schema.flags = SECRET_SCHEMA_NONE;
  state_->schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  state_->schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

LibsecretStore::~LibsecretStore() {
  // The calls still running answer "cancelled" later; the state they hold outlives this.
  state_->gone = true;
  g_cancellable_cancel(state_->cancellable);
}

Future<void> LibsecretStore::open() {
  auto& s = *state_;
  switch (s.phase) {
    case State::Phase::open:
      return makeReadyFuture();
    case State::Phase::failed:
      return makeErrorFuture<void>(std::make_exception_ptr(SecretStoreError(s.openFailure)));
    case State::Phase::opening:
      return s.opening->future();
    case State::Phase::closed:
      break;
  }
  s.phase = State::Phase::opening;
  s.opening.emplace();
  auto future = s.opening->future();
  // A service object of the store's own (not libsecret's shared one), whose prompts it sees.
  secret_service_open(vexSecretServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, s.cancellable,
                      onService, new Call{state_});
  return future;
}

bool LibsecretStore::prompting() const { return state_->promptsOpen > 0; }

std::optional<std::string> LibsecretStore::read(const std::string& key) {
  check(*state_);
  auto it = state_->items.find(key);
  if (it == state_->items.end()) return std::nullopt;
  return it->second;
}

void LibsecretStore::write(const std::string& key, const std::string& value, Done done) {
  check(*state_);
  State::Change change;
  change.key = key;
  change.value = value;
  change.done = std::move(done);
  if (auto it = state_->items.find(key); it != state_->items.end()) change.previous = it->second;
  state_->items[key] = value;
  enqueue(state_, std::move(change));
}

void LibsecretStore::remove(const std::string& key, Done done) {
  check(*state_);
  State::Change change;
  change.kind = State::Kind::remove;
  change.key = key;
  change.done = std::move(done);
  if (auto it = state_->items.find(key); it != state_->items.end()) change.previous = it->second;
  state_->items.erase(key);
  enqueue(state_, std::move(change));
}

void LibsecretStore::clear(Done done) {
  check(*state_);
  State::Change change;
  change.kind = State::Kind::clear;
  change.done = std::move(done);
  change.previousAll = std::exchange(state_->items, {});
  enqueue(state_, std::move(change));
}

}  // namespace tk::prefs
