#pragma once
// The relay's own accept loop in front of libsoup: it bounds the open
// connections across all serving threads and how long a client may take over
// each part of a request.
//
// It also keeps descriptors from leaking: libsoup 3.2 never closes a
// connection accepted by its own listener when the client closes it between
// requests (after reading an answer, as curl does), so each such socket stayed
// in CLOSE-WAIT for good. A connection handed to it as a stream, as here, is
// closed by libsoup after its answer (every answer says "Connection: close").
#include <libsoup/soup.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace relay {

struct ConnectionLimits {
  int max_connections = 1000;  // across every serving thread
  int header_seconds = 10;     // from accept until the request's headers are in
  int body_seconds = 30;       // from the headers until the whole body is in
  int idle_seconds = 60;       // an answer with no byte written for this long (a
                               // client that stopped reading)
};

// The count of open connections shared by the serving threads. A thread that
// finds the count at the cap stops accepting (new clients wait in the kernel's
// backlog) and is woken when a connection of any thread closes.
class ConnectionGate {
 public:
  explicit ConnectionGate(int cap) : cap_(cap) {}
  using Wake = void (*)(void* waiter);

  // Takes a slot, or registers `waiter` to be woken on `context` once one frees.
  bool take_or_wait(void* waiter, GMainContext* context, Wake wake);
  void give_back();
  void forget(void* waiter);  // the waiter is going away
  int open() const;

 private:
  struct Waiter {
    void* waiter;
    GMainContext* context;
    Wake wake;
  };
  mutable std::mutex mu_;
  int cap_;
  int open_ = 0;
  std::vector<Waiter> waiters_;
};

// Accepts the connections of one listening socket for one SoupServer, on the
// calling thread's main context. Everything here runs on that context.
class Acceptor {
 public:
  Acceptor(SoupServer* server, GSocket* listener, GMainContext* context, ConnectionGate& gate,
           const ConnectionLimits& limits);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Stops accepting; open connections are left to the server.
  void stop();

 private:
  struct Connection;
  struct Tag;

  void resume();
  void pause();
  void accept_all();
  void add(GSocket* socket);
  void set_deadline(std::uint64_t id, int seconds);
  void sweep();

  static gboolean on_ready(GSocket*, GIOCondition, gpointer self);
  static gboolean on_sweep(gpointer self);
  static gboolean on_retry(gpointer self);
  static void on_wake(void* self);
  static void on_request_started(SoupServer*, SoupServerMessage*, gpointer self);
  static void on_gone(gpointer tag, GObject* connection);

  SoupServer* server_;
  GSocket* listener_;
  GMainContext* context_;
  ConnectionGate& gate_;
  ConnectionLimits limits_;
  GSource* accept_source_ = nullptr;
  GSource* retry_source_ = nullptr;
  GSource* sweep_source_ = nullptr;
  gulong started_handler_ = 0;
  bool stopped_ = false;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  // The remote address object handed to libsoup names the connection of a
  // message: libsoup hands the same object back.
  std::unordered_map<GSocketAddress*, std::uint64_t> by_remote_;
};

}  // namespace relay
