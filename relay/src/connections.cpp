/*
 * Bounds the number of open connections across serving threads with a mutex-guarded count, and
 * accepts sockets itself so each connection can carry a deadline. Each Acceptor watches its
 * listener on its own context and takes a slot from the ConnectionGate before every accept. When
 * the gate is full, the Acceptor pauses and registers to be woken; a freed slot wakes every waiter
 * on its own context. Accepted sockets are wrapped in streams handed to libsoup, tracked by id and
 * by remote address, and released with their slot when a weak reference sees the stream finalized.
 * Request signals move each deadline through its phases, and a periodic sweep shuts down sockets
 * past theirs.
 */
#include "connections.h"

#include <algorithm>

namespace relay {
namespace {

// A connection can be shut down up to this long after its deadline.
constexpr guint kSweepMs = 250;
// After an accept failure other than would-block, the listener is left unwatched for this long.
constexpr guint kRetryAcceptMs = 100;

}  // namespace

// --- ConnectionGate ----------------------------------------------------------

bool ConnectionGate::take_or_wait(void* waiter, GMainContext* context, Wake wake) {
  // The check and the registration happen under one lock, and give_back takes the same lock, so a
  // slot freed between them cannot be missed.
  std::lock_guard lock(mu_);
  if (open_ < cap_) {
    ++open_;
    return true;
  }
  // A waiter is registered once, however often it asks.
  auto known = std::find_if(waiters_.begin(), waiters_.end(),
                            [&](const Waiter& w) { return w.waiter == waiter; });
  if (known == waiters_.end()) waiters_.push_back({waiter, context, wake});
  return false;
}

void ConnectionGate::give_back() {
  std::vector<Waiter> woken;
  {
    std::lock_guard lock(mu_);
    --open_;
    // Every waiter is moved out under the lock and woken after it is released, so no wake runs
    // with mu_ held.
    woken.swap(waiters_);
  }
  // Allocated once per wake and freed by the destroy notify.
  struct Call {
    Wake wake;
    void* waiter;
  };
  // Each waiter resumes on its own thread; one that finds the cap reached
  // again simply waits again.
  for (const auto& w : woken)
    g_main_context_invoke_full(
        w.context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          call->wake(call->waiter);
          return G_SOURCE_REMOVE;
        },
        new Call{w.wake, w.waiter}, [](gpointer data) { delete static_cast<Call*>(data); });
}

void ConnectionGate::forget(void* waiter) {
  std::lock_guard lock(mu_);
  std::erase_if(waiters_, [&](const Waiter& w) { return w.waiter == waiter; });
}

int ConnectionGate::open() const {
  std::lock_guard lock(mu_);
  return open_;
}

// --- Acceptor ----------------------------------------------------------------

struct Acceptor::Tag {
  // The owner and an id rather than a Connection pointer: a callback whose connection was already
  // removed finds nothing in connections_.
  Acceptor* owner;
  std::uint64_t id;
};

struct Acceptor::Connection {
  GSocketConnection* stream;  // held by libsoup; watched through a weak reference
  Tag* watch;                 // the weak reference's data
  GSocket* socket;
  GSocketAddress* remote;
  gint64 deadline = 0;  // monotonic microseconds; 0 while the relay itself is at work
};

// Non-blocking, so accept_all can drain the listener until would-block.
Acceptor::Acceptor(SoupServer* server, GSocket* listener, GMainContext* context,
                   ConnectionGate& gate, const ConnectionLimits& limits)
    : server_(server), listener_(listener), context_(context), gate_(gate), limits_(limits) {
  g_socket_set_blocking(listener_, FALSE);
  started_handler_ =
      g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
  sweep_source_ = g_timeout_source_new(kSweepMs);
  g_source_set_callback(sweep_source_, on_sweep, this, nullptr);
  g_source_attach(sweep_source_, context_);
  resume();
}

// The weak references are dropped so on_gone cannot later reach this destroyed Acceptor; each
// remaining connection still holds a slot, which is returned here.
Acceptor::~Acceptor() {
  stop();
  if (sweep_source_) {
    g_source_destroy(sweep_source_);
    g_source_unref(sweep_source_);
  }
  for (auto& [id, c] : connections_) {
    g_object_weak_unref(G_OBJECT(c->stream), on_gone, c->watch);
    delete c->watch;
    g_object_unref(c->socket);
    g_object_unref(c->remote);
    gate_.give_back();
  }
}

// Repeated calls do nothing; after forget, a later give_back queues no wake for this Acceptor.
void Acceptor::stop() {
  if (stopped_) return;
  stopped_ = true;
  pause();
  gate_.forget(this);
  if (started_handler_) g_signal_handler_disconnect(server_, started_handler_);
  started_handler_ = 0;
}

// Does nothing while stopped or while either source exists, so repeated wakes never stack watches.
void Acceptor::resume() {
  if (stopped_ || accept_source_ || retry_source_) return;
  accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accept_source_, G_SOURCE_FUNC(on_ready), this, nullptr);
  g_source_attach(accept_source_, context_);
}

void Acceptor::pause() {
  for (GSource** source : {&accept_source_, &retry_source_}) {
    if (!*source) continue;
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
}

// Each turn takes a slot before accepting and returns it when no socket comes.
void Acceptor::accept_all() {
  while (!stopped_) {
    // With the gate full, the listener goes unwatched until on_wake, and new clients wait in the
    // backlog.
    if (!gate_.take_or_wait(this, context_, on_wake)) return pause();
    g_autoptr(GError) error = nullptr;
    GSocket* socket = g_socket_accept(listener_, nullptr, &error);
    if (socket) {
      add(socket);
      continue;
    }
    gate_.give_back();
    // Would-block means the backlog is empty; the accept source stays attached for the next
    // client.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) return;
    // Out of descriptors (or another passing failure): try again shortly
    // rather than spin on a listener that stays readable.
    g_warning("accept failed: %s", error->message);
    pause();
    retry_source_ = g_timeout_source_new(kRetryAcceptMs);
    g_source_set_callback(retry_source_, on_retry, this, nullptr);
    g_source_attach(retry_source_, context_);
    return;
  }
}

void Acceptor::add(GSocket* socket) {
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  if (!remote) {  // the client is gone already
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    gate_.give_back();
    return;
  }
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(socket, nullptr);
  GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
  std::uint64_t id = next_id_++;
  // Every connection starts on the header limit, counted from accept.
  auto c = std::make_unique<Connection>(Connection{stream, new Tag{this, id}, socket, remote});
  c->deadline = g_get_monotonic_time() + limits_.header_seconds * G_USEC_PER_SEC;
  g_object_weak_ref(G_OBJECT(stream), on_gone, c->watch);
  // Keyed by the address object's pointer, which libsoup hands back with each message.
  by_remote_[remote] = id;
  connections_[id] = std::move(c);
  g_autoptr(GError) error = nullptr;
  if (!soup_server_accept_iostream(server_, G_IO_STREAM(stream), local, remote, &error))
    g_warning("cannot serve a connection: %s", error->message);
  // From here libsoup holds the stream; its end releases the slot (on_gone).
  g_object_unref(stream);
}

// Zero or negative seconds clear the deadline; an id already gone is ignored.
void Acceptor::set_deadline(std::uint64_t id, int seconds) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  it->second->deadline = seconds > 0 ? g_get_monotonic_time() + seconds * G_USEC_PER_SEC : 0;
}

// A connection past its deadline is shut down; libsoup then reads the end of
// the stream, fails the request and lets the connection go.
void Acceptor::sweep() {
  gint64 now = g_get_monotonic_time();
  for (auto& [id, c] : connections_) {
    if (c->deadline == 0 || c->deadline > now) continue;
    // Cleared first, so the same expired deadline does not trigger another shutdown on the next
    // sweep.
    c->deadline = 0;
    g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
  }
}

gboolean Acceptor::on_ready(GSocket*, GIOCondition, gpointer self) {
  auto* a = static_cast<Acceptor*>(self);
  a->accept_all();
  return G_SOURCE_CONTINUE;
}

gboolean Acceptor::on_sweep(gpointer self) {
  static_cast<Acceptor*>(self)->sweep();
  return G_SOURCE_CONTINUE;
}

gboolean Acceptor::on_retry(gpointer self) {
  auto* a = static_cast<Acceptor*>(self);
  // G_SOURCE_REMOVE destroys the source, so only the reference is dropped here; retry_source_ is
  // cleared because resume refuses to run while it is set.
  g_source_unref(a->retry_source_);
  a->retry_source_ = nullptr;
  a->resume();
  return G_SOURCE_REMOVE;
}

void Acceptor::on_wake(void* self) { static_cast<Acceptor*>(self)->resume(); }

void Acceptor::on_gone(gpointer data, GObject*) {
  auto* tag = static_cast<Tag*>(data);
  Acceptor* a = tag->owner;
  // Runs when the stream is finalized; the tag is the watch data and is freed here in every case,
  // along with the slot.
  if (auto it = a->connections_.find(tag->id); it != a->connections_.end()) {
    a->by_remote_.erase(it->second->remote);
    g_object_unref(it->second->socket);
    g_object_unref(it->second->remote);
    a->connections_.erase(it);
  }
  delete tag;
  a->gate_.give_back();
}

void Acceptor::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
  auto* a = static_cast<Acceptor*>(self);
  // libsoup ends a connection it did not accept itself after each answer;
  // saying so keeps clients from sending a next request into a closing socket.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                               "close");
  // A message from an address not in by_remote_ gets only the Connection header.
  auto it = a->by_remote_.find(soup_server_message_get_remote_address(msg));
  if (it == a->by_remote_.end()) return;
  // The deadline phases are the header limit from request start, the body limit once the headers
  // are in, none while the relay works after the body, and the idle limit renewed on each write.
  a->set_deadline(it->second, a->limits_.header_seconds);
  // Each signal gets its own Tag, freed by its closure's destroy notify, so handlers carry the id
  // without touching connections_ directly.
  auto connect = [&](const char* signal, GCallback handler) {
    g_signal_connect_data(
        msg, signal, handler, new Tag{a, it->second},
        [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); }, GConnectFlags(0));
  };
  using Handler = void (*)(SoupServerMessage*, gpointer);
  Handler headers_in = [](SoupServerMessage*, gpointer data) {
    auto* t = static_cast<Tag*>(data);
    t->owner->set_deadline(t->id, t->owner->limits_.body_seconds);
  };
  Handler body_in = [](SoupServerMessage*, gpointer data) {
    auto* t = static_cast<Tag*>(data);
    t->owner->set_deadline(t->id, 0);
  };
  // Each write that reaches the socket restarts the idle clock: an event
  // stream writes at least once per keep-alive interval.
  Handler wrote = [](SoupServerMessage*, gpointer data) {
    auto* t = static_cast<Tag*>(data);
    t->owner->set_deadline(t->id, t->owner->limits_.idle_seconds);
  };
  using ChunkHandler = void (*)(SoupServerMessage*, guint, gpointer);
  ChunkHandler wrote_data = [](SoupServerMessage*, guint, gpointer data) {
    auto* t = static_cast<Tag*>(data);
    t->owner->set_deadline(t->id, t->owner->limits_.idle_seconds);
  };
  connect("got-headers", G_CALLBACK(headers_in));
  connect("got-body", G_CALLBACK(body_in));
  connect("wrote-headers", G_CALLBACK(wrote));
  connect("wrote-body-data", G_CALLBACK(wrote_data));
}

}  // namespace relay
