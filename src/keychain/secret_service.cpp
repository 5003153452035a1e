#include "keychain/secret_service.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace plovrin::keychain::secret_service {
namespace {

// Long enough for the service to be started on demand, short enough that a
// stuck call reads as an error.
constexpr auto kDeadline = std::chrono::seconds(10);

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Entries are matched by service and account alone, so entries written by other
// tools under the same pair (secret-tool, a password manager) are found too.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema schema{};
    schema.name = kService;
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &s;
}

AttributesPtr attributes(const std::string& account) {
  // The table borrows the strings: `account` outlives every use of it.
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(account.c_str()));
  return table;
}

// Cancels everything done with `cancellable()` once the deadline passes.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this] {
      std::unique_lock hold(lock_);
      if (!done_changed_.wait_for(hold, kDeadline, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard hold(lock_);
      done_ = true;
    }
    done_changed_.notify_one();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The description of a failed call, naming the deadline when it caused it.
  // Calls made together share one connection attempt, so a cancellation may
  // come from the deadline of another call, a moment older than this one.
  std::string describe(const GError* error) {
    std::lock_guard hold(lock_);
    if (expired_ || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return "the Secret Service did not answer within " + std::to_string(kDeadline.count()) +
             " seconds";
    }
    return error && error->message ? error->message : "unknown failure";
  }

 private:
  GObjectPtr<GCancellable> cancellable_;
  std::mutex lock_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;
};

Result<GObjectPtr<SecretService>> connect(Deadline& deadline) {
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (!service) return fail(deadline.describe(error.get()));
  return service;
}

// Every entry of (kService, account), locked ones included: unlocking could
// open a prompt, so a locked entry is reported instead.
Result<ItemListPtr> find(SecretService* service, const std::string& account, Deadline& deadline,
                         bool load_secrets) {
  auto attrs = attributes(account);
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GError* raw = nullptr;
  ItemListPtr items(secret_service_search_sync(service, schema(), attrs.get(),
                                               static_cast<SecretSearchFlags>(flags),
                                               deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error) return fail(deadline.describe(error.get()));
  for (GList* l = items.get(); l; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return fail("the keyring is locked");
  }
  return items;
}

Result<void> delete_items(GList* items, Deadline& deadline) {
  for (GList* l = items; l; l = l->next) {
    GError* raw = nullptr;
    gboolean deleted = secret_item_delete_sync(SECRET_ITEM(l->data), deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!deleted) return fail(deadline.describe(error.get()));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> lookup(const std::string& account) {
  Deadline deadline;
  auto service = connect(deadline);
  if (!service) return fail(service.error());
  auto items = find(service->get(), account, deadline, true);
  if (!items) return fail(items.error());
  if (!items->get()) return std::optional<std::string>();
  ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
  if (!value) return fail("the secret could not be read");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  if (!g_utf8_validate_len(bytes, length, nullptr))
    return fail("the stored secret is not UTF-8 text");
  return std::optional<std::string>(std::string(bytes, length));
}

Result<void> store(const std::string& account, const std::string& secret) {
  Deadline deadline;
  auto service = connect(deadline);
  if (!service) return fail(service.error());
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  // An entry that exists, ours or written by another tool under the same pair,
  // gets the new secret; the service would only replace one whose attributes
  // match exactly, leaving two entries and a stale one to be read back.
  auto items = find(service->get(), account, deadline, false);
  if (!items) return fail(items.error());
  if (GList* first = items->get()) {
    GError* raw = nullptr;
    gboolean set = secret_item_set_secret_sync(SECRET_ITEM(first->data), value.get(),
                                               deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (!set) return fail(deadline.describe(error.get()));
    return delete_items(first->next, deadline);
  }

  auto attrs = attributes(account);
  std::string label = "Orvella: " + account;
  GError* raw = nullptr;
  gboolean stored =
      secret_service_store_sync(service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.get(), deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (!stored) return fail(deadline.describe(error.get()));
  return {};
}

Result<void> clear(const std::string& account) {
  Deadline deadline;
  auto service = connect(deadline);
  if (!service) return fail(service.error());
  auto items = find(service->get(), account, deadline, false);
  if (!items) return fail(items.error());
  return delete_items(items->get(), deadline);
}

}  // namespace plovrin::keychain::secret_service
