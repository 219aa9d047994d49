#include "toolkit/prefs/secret_store.h"

#include <libsecret/secret.h>

#include <utility>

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
  bool gone = false;  // the store was destroyed: no callback of the caller runs any more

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
  ~State() { g_object_unref(cancellable); }
};

namespace {

using State = LibsecretStore::State;

// What a libsecret call's user data carries: the state it reports to, alive as long as the call.
struct Call {
  std::shared_ptr<State> state;
  SecretService* service = nullptr;
};

std::string describe(GError* error, const char* what) {
  std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
  if (error) g_error_free(error);
  return text;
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
  GError* error = nullptr;
  gchar* held = secret_password_lookup_finish(result, &error);
  const std::string& wanted = call->state->queue.front().value;
  std::string failure;
  if (error) {
    failure = describe(error, "reading back a stored secret failed");
  } else if (held == nullptr || wanted != held) {
    failure = "the secret service did not keep the secret";
  }
  if (held) secret_password_free(held);
  finishChange(call->state, failure);
}

// A prompt the user dismissed answers the store as done: only reading the secret back tells
// whether the service holds it.
void onStored(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  const bool ok = secret_password_store_finish(result, &error);
  if (!ok || error) {
    finishChange(call->state, describe(error, "storing a secret failed"));
    return;
  }
  const auto& s = call->state;
  secret_password_lookup(&s->schema, s->cancellable, onVerified, call.release(), "key",
                         s->queue.front().key.c_str(), nullptr);
}

void onCleared(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);
  finishChange(call->state, error ? describe(error, "removing a secret failed") : std::string());
}

void runNext(const std::shared_ptr<State>& s) {
  if (s->running || s->queue.empty()) return;
  s->running = true;
  const State::Change& change = s->queue.front();
  auto* call = new Call{s};
  switch (change.kind) {
    case State::Kind::store: {
      const std::string label = s->labelPrefix + change.key;
      secret_password_store(&s->schema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                            change.value.c_str(), s->cancellable, onStored, call, "key",
                            change.key.c_str(), nullptr);
      break;
    }
    case State::Kind::remove:
      secret_password_clear(&s->schema, s->cancellable, onCleared, call, "key", change.key.c_str(),
                            nullptr);
      break;
    case State::Kind::clear:
      // No attribute but the schema: every item of this store.
      secret_password_clear(&s->schema, s->cancellable, onCleared, call, nullptr);
      break;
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
  GList* found = secret_service_search_finish(call->service, result, &error);
  g_object_unref(call->service);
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
    if (key != nullptr && value == nullptr) failure = "the secret service kept its items locked";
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

void onService(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  SecretService* service = secret_service_get_finish(result, &error);
  if (error || service == nullptr) {
    finishOpening(call->state, describe(error, "reaching the secret service failed"));
    return;
  }
  auto& s = *call->state;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  call->service = service;
  auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                              SECRET_SEARCH_LOAD_SECRETS);
  secret_service_search(service, &s.schema, attributes, flags, s.cancellable, onSearched,
                        call.release());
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
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, s.cancellable, onService, new Call{state_});
  return future;
}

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
