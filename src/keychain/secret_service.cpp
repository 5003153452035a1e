#include "keychain/secret_service.h"

#include <libsecret/secret.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace plovrin::keychain::secret_service {
namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

// Long enough for the service to be started on demand, short enough that a
// stuck call reads as an error.
constexpr auto kDeadline = std::chrono::seconds(10);
// How long the user has to answer the service's unlock prompt.
constexpr auto kUnlockDeadline = std::chrono::seconds(120);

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

// The keychain's own thread: a GLib main context on which every Secret Service
// call is started and completes (libsecret's asynchronous API), so that a
// service that is slow to answer holds up no worker and no other call.
class Loop {
 public:
  static Loop& get() {
    static Loop* loop = new Loop;  // lives as long as the process
    return *loop;
  }
  void post(std::function<void()> fn) {
    auto* job = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }
  GMainContext* context() const { return context_; }

 private:
  Loop() : context_(g_main_context_new()) {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "keychain");
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }
  GMainContext* context_;
};

// One call to the service, on the keychain's thread: its cancellable, cancelled
// when the deadline passes, and the steps still to run.
std::string deadline_text() {
  return "the Secret Service did not answer within " + std::to_string(kDeadline.count()) +
         " seconds";
}

std::string unlock_deadline_text() {
  return "the keyring is locked, and was not unlocked within " +
         std::to_string(kUnlockDeadline.count()) + " seconds";
}

// Answers a caller once: at the end of its call, or at the deadline when the
// call is still running then (libsecret and GDBus give up on a cancelled call
// only once the step they are in looks at its cancellable; the caller does
// not wait for that).
template <class T>
class Once {
 public:
  explicit Once(std::function<void(Result<T>)> done) : done_(std::move(done)) {}
  void operator()(Result<T> result) {
    if (answered_.exchange(true)) return;
    done_(std::move(result));
  }

 private:
  std::atomic<bool> answered_{false};
  std::function<void(Result<T>)> done_;
};

class Op {
 public:
  // `on_deadline` runs on the keychain's thread when the deadline passes,
  // with what the caller is told.
  explicit Op(std::function<void(std::string)> on_deadline)
      : cancellable_(g_cancellable_new()), on_deadline_(std::move(on_deadline)) {
    arm(kDeadline, deadline_text());
  }
  ~Op() { disarm(); }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The service shows the user its unlock prompt: the user, not the
  // service, is waited for now, so the deadline is the user's.
  void wait_for_user() { arm(kUnlockDeadline, unlock_deadline_text()); }

  // The description of a failed call, naming the deadline when it caused it.
  // Calls made together share one connection attempt, so a cancellation may
  // come from the deadline of another call, a moment older than this one.
  std::string describe(const GError* error) const {
    if (expired_ || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return expiry_;
    return error && error->message ? error->message : "unknown failure";
  }

 private:
  void arm(std::chrono::seconds after, std::string expiry) {
    disarm();
    expiry_ = std::move(expiry);
    timer_ = g_timeout_source_new_seconds(static_cast<guint>(after.count()));
    g_source_set_callback(
        timer_,
        [](gpointer p) {
          auto* self = static_cast<Op*>(p);
          self->expired_ = true;
          g_cancellable_cancel(self->cancellable_.get());
          if (self->on_deadline_) self->on_deadline_(self->expiry_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, Loop::get().context());
  }
  void disarm() {
    if (!timer_) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  GObjectPtr<GCancellable> cancellable_;
  std::function<void(std::string)> on_deadline_;
  GSource* timer_ = nullptr;
  std::string expiry_;
  bool expired_ = false;
};

using OpPtr = std::shared_ptr<Op>;

// A completion of libsecret's asynchronous calls, as a C++ callable.
using Step = std::function<void(GAsyncResult*)>;
void run_step(GObject*, GAsyncResult* result, gpointer p) {
  std::unique_ptr<Step> step(static_cast<Step*>(p));
  (*step)(result);
}
gpointer step(Step fn) { return new Step(std::move(fn)); }

// No Secret Service on the bus (none running, none the bus can start), or no
// session bus to ask: said plainly, the bus's own words after it.
std::string describe_connect(const Op& op, const GError* error) {
  bool none = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND) ||
              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED);
  if (!none) return op.describe(error);
  return "no Secret Service (keyring) is running on this desktop (" + op.describe(error) + ")";
}

void connect(OpPtr op, std::function<void(Result<GObjectPtr<SecretService>>)> next) {
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, op->cancellable(), run_step,
                     step([op, next](GAsyncResult* result) {
                       GError* raw = nullptr;
                       GObjectPtr<SecretService> service(secret_service_get_finish(result, &raw));
                       ErrorPtr error(raw);
                       if (!service) return next(fail(describe_connect(*op, error.get())));
                       next(std::move(service));
                     }));
}

const char* kDeclined = "the keyring is locked, and unlocking it was declined";

// Asks the service to unlock `objects` (items or collections): it shows the
// user its own prompt. `next` learns whether all of them were unlocked.
void unlock(OpPtr op, SecretService* service, GList* objects,
            std::function<void(Result<void>)> next) {
  op->wait_for_user();
  guint wanted = g_list_length(objects);
  secret_service_unlock(service, objects, op->cancellable(), run_step,
                        step([op,
                              service = std::shared_ptr<SecretService>(
                                  SECRET_SERVICE(g_object_ref(service)), g_object_unref),
                              wanted, next](GAsyncResult* result) {
                          GError* raw = nullptr;
                          GList* unlocked = nullptr;
                          gint count =
                              secret_service_unlock_finish(service.get(), result, &unlocked, &raw);
                          ErrorPtr error(raw);
                          ItemListPtr held(unlocked);
                          if (error) return next(fail(op->describe(error.get())));
                          if (count < 0 || static_cast<guint>(count) < wanted)
                            return next(fail(kDeclined));
                          next({});
                        }));
}

// Every entry of (kService, account). Locked ones are unlocked first: the
// service asks the user (a keyring locked by hand, a password manager's
// locked database, a login without the keyring's password).
void find(OpPtr op, SecretService* service, const std::string& account, bool load_secrets,
          std::function<void(Result<ItemListPtr>)> next, bool may_unlock = true) {
  auto attrs = attributes(account);  // copied by the call
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  auto held = std::shared_ptr<SecretService>(SECRET_SERVICE(g_object_ref(service)), g_object_unref);
  secret_service_search(
      service, schema(), attrs.get(), static_cast<SecretSearchFlags>(flags), op->cancellable(),
      run_step,
      step([op, service = held, account, load_secrets, next, may_unlock](GAsyncResult* result) {
        GError* raw = nullptr;
        ItemListPtr items(secret_service_search_finish(service.get(), result, &raw));
        ErrorPtr error(raw);
        if (error) return next(fail(op->describe(error.get())));
        GList* locked = nullptr;
        for (GList* l = items.get(); l; l = l->next)
          if (secret_item_get_locked(SECRET_ITEM(l->data)))
            locked = g_list_prepend(locked, l->data);
        if (!locked) return next(std::move(items));
        std::shared_ptr<GList> objects(locked, g_list_free);  // borrows the items
        if (!may_unlock) return next(fail(kDeclined));
        auto list = std::make_shared<ItemListPtr>(std::move(items));
        unlock(op, service.get(), objects.get(),
               [op, service, account, load_secrets, next, list, objects](Result<void> unlocked) {
                 if (!unlocked) return next(fail(unlocked.error()));
                 // Searched again: the secrets of locked items were not loaded.
                 find(op, service.get(), account, load_secrets, next, false);
               });
      }));
}

// The default collection, unlocked (the service asks the user when it is
// locked): a new entry goes there.
void unlocked_default(OpPtr op, SecretService* service, std::function<void(Result<void>)> next) {
  auto held = std::shared_ptr<SecretService>(SECRET_SERVICE(g_object_ref(service)), g_object_unref);
  secret_collection_for_alias(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, op->cancellable(), run_step,
      step([op, service = held, next](GAsyncResult* result) {
        GError* raw = nullptr;
        GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(result, &raw));
        ErrorPtr error(raw);
        if (error) return next(fail(op->describe(error.get())));
        // No default collection yet: the service makes one as it stores.
        if (!collection || !secret_collection_get_locked(collection.get())) return next({});
        std::shared_ptr<GList> objects(g_list_prepend(nullptr, collection.get()), g_list_free);
        auto keep = std::shared_ptr<SecretCollection>(collection.release(), g_object_unref);
        unlock(op, service.get(), objects.get(),
               [next, keep, objects](Result<void> unlocked) { next(std::move(unlocked)); });
      }));
}

// Deletes the items from `from` on, one after the other.
void delete_items(OpPtr op, std::shared_ptr<ItemListPtr> items, GList* from,
                  std::function<void(Result<void>)> done) {
  if (!from) return done({});
  auto* item = SECRET_ITEM(from->data);
  secret_item_delete(item, op->cancellable(), run_step,
                     step([op, items, from, item, done](GAsyncResult* result) {
                       GError* raw = nullptr;
                       gboolean deleted = secret_item_delete_finish(item, result, &raw);
                       ErrorPtr error(raw);
                       if (!deleted) return done(fail(op->describe(error.get())));
                       delete_items(op, items, from->next, done);
                     }));
}

}  // namespace

void lookup(const std::string& account,
            std::function<void(Result<std::optional<std::string>>)> done) {
  auto once = std::make_shared<Once<std::optional<std::string>>>(std::move(done));
  Loop::get().post([account, once] {
    auto done = [once](Result<std::optional<std::string>> r) { (*once)(std::move(r)); };
    auto op = std::make_shared<Op>([once](std::string why) { (*once)(fail(std::move(why))); });
    connect(op, [op, account, done](Result<GObjectPtr<SecretService>> service) {
      if (!service) return done(fail(service.error()));
      find(op, service->get(), account, true, [done](Result<ItemListPtr> items) {
        if (!items) return done(fail(items.error()));
        if (!items->get()) return done(std::optional<std::string>());
        ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->get()->data)));
        if (!value) return done(fail("the secret could not be read"));
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        if (!g_utf8_validate_len(bytes, length, nullptr))
          return done(fail("the stored secret is not UTF-8 text"));
        done(std::optional<std::string>(std::string(bytes, length)));
      });
    });
  });
}

void store(const std::string& account, const std::string& secret,
           std::function<void(Result<void>)> done) {
  auto once = std::make_shared<Once<void>>(std::move(done));
  Loop::get().post([account, secret, once] {
    std::function<void(Result<void>)> done = [once](Result<void> r) { (*once)(std::move(r)); };
    auto op = std::make_shared<Op>([once](std::string why) { (*once)(fail(std::move(why))); });
    connect(op, [op, account, secret, done](Result<GObjectPtr<SecretService>> connected) {
      if (!connected) return done(fail(connected.error()));
      auto service = std::make_shared<GObjectPtr<SecretService>>(std::move(*connected));
      auto value = std::shared_ptr<SecretValue>(
          secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"),
          secret_value_unref);
      // An entry that exists, ours or written by another tool under the same
      // pair, gets the new secret; the service would only replace one whose
      // attributes match exactly, leaving two entries and a stale one to be read.
      find(op, service->get(), account, false,
           [op, service, value, account, done](Result<ItemListPtr> found) {
             if (!found) return done(fail(found.error()));
             auto items = std::make_shared<ItemListPtr>(std::move(*found));
             if (GList* first = items->get()) {
               auto* item = SECRET_ITEM(first->data);
               secret_item_set_secret(item, value.get(), op->cancellable(), run_step,
                                      step([op, items, first, item, done](GAsyncResult* result) {
                                        GError* raw = nullptr;
                                        gboolean set =
                                            secret_item_set_secret_finish(item, result, &raw);
                                        ErrorPtr error(raw);
                                        if (!set) return done(fail(op->describe(error.get())));
                                        delete_items(op, items, first->next, done);
                                      }));
               return;
             }
             unlocked_default(
                 op, service->get(), [op, service, value, account, done](Result<void> unlocked) {
                   if (!unlocked) return done(fail(unlocked.error()));
                   auto attrs = attributes(account);  // copied by the call
                   std::string label = "Orvella: " + account;
                   secret_service_store(
                       service->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                       label.c_str(), value.get(), op->cancellable(), run_step,
                       step([op, service, done](GAsyncResult* result) {
                         GError* raw = nullptr;
                         gboolean stored =
                             secret_service_store_finish(service->get(), result, &raw);
                         ErrorPtr error(raw);
                         if (!stored) return done(fail(op->describe(error.get())));
                         done({});
                       }));
                 });
           });
    });
  });
}

void clear(const std::string& account, std::function<void(Result<void>)> done) {
  auto once = std::make_shared<Once<void>>(std::move(done));
  Loop::get().post([account, once] {
    std::function<void(Result<void>)> done = [once](Result<void> r) { (*once)(std::move(r)); };
    auto op = std::make_shared<Op>([once](std::string why) { (*once)(fail(std::move(why))); });
    connect(op, [op, account, done](Result<GObjectPtr<SecretService>> service) {
      if (!service) return done(fail(service.error()));
      find(op, service->get(), account, false, [op, done](Result<ItemListPtr> found) {
        if (!found) return done(fail(found.error()));
        auto items = std::make_shared<ItemListPtr>(std::move(*found));
        delete_items(op, items, items->get(), done);
      });
    });
  });
}

namespace {

// One call to the bus daemon itself, within the op's deadline.
void ask_bus(OpPtr op, std::shared_ptr<GDBusConnection> bus, const char* method, GVariant* args,
             const char* type, std::function<void(Result<std::shared_ptr<GVariant>>)> next) {
  g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(type),
                         G_DBUS_CALL_FLAGS_NONE, -1, op->cancellable(), run_step,
                         step([op, bus, next](GAsyncResult* result) {
                           GError* raw = nullptr;
                           GVariant* value = g_dbus_connection_call_finish(bus.get(), result, &raw);
                           ErrorPtr error(raw);
                           if (!value) return next(fail(op->describe(error.get())));
                           next(std::shared_ptr<GVariant>(value, g_variant_unref));
                         }));
}

}  // namespace

bool is_unanswered(const std::string& error) { return error == deadline_text(); }

void on_thread(std::function<void()> fn, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return Loop::get().post(std::move(fn));
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(
      timer,
      [](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(timer, Loop::get().context());
  g_source_unref(timer);
}

void presence(std::function<void(Result<bool>)> done) {
  auto once = std::make_shared<Once<bool>>(std::move(done));
  Loop::get().post([once] {
    auto op = std::make_shared<Op>([once](std::string why) { (*once)(fail(std::move(why))); });
    g_bus_get(
        G_BUS_TYPE_SESSION, op->cancellable(), run_step, step([op, once](GAsyncResult* result) {
          GError* raw = nullptr;
          GDBusConnection* connection = g_bus_get_finish(result, &raw);
          ErrorPtr error(raw);
          // No session bus at all: no Secret Service either.
          if (!connection) return (*once)(false);
          std::shared_ptr<GDBusConnection> bus(connection, g_object_unref);
          ask_bus(op, bus, "NameHasOwner", g_variant_new("(s)", kBusName), "(b)",
                  [op, bus, once](Result<std::shared_ptr<GVariant>> owned) {
                    if (!owned) return (*once)(fail(owned.error()));
                    gboolean has_owner = FALSE;
                    g_variant_get(owned->get(), "(b)", &has_owner);
                    if (has_owner) return (*once)(true);
                    // Not running, yet there when the bus can start it.
                    ask_bus(op, bus, "ListActivatableNames", nullptr, "(as)",
                            [once](Result<std::shared_ptr<GVariant>> names) {
                              if (!names) return (*once)(fail(names.error()));
                              g_autoptr(GVariant) list = g_variant_get_child_value(names->get(), 0);
                              gsize n = 0;
                              g_autofree const gchar** all = g_variant_get_strv(list, &n);
                              bool found = false;
                              for (gsize i = 0; i < n; ++i)
                                found = found || g_strcmp0(all[i], kBusName) == 0;
                              (*once)(found);
                            });
                  });
        }));
  });
}

}  // namespace plovrin::keychain::secret_service
