#pragma once
// One SSH connection and the protocol thread that owns it. libssh sessions are
// not thread-safe, so the session and its channels are touched on that thread
// only: it runs the event loop and the channel callbacks, and it runs the jobs
// that commands post to it, one after another in posting order.
//
// The session is non-blocking once connected: nothing on the protocol thread
// waits for the server. A job starts an operation (open a channel, send a
// request, queue a write) and gives it a completion; the loop advances every
// operation as the server's answers come in and completes it there. So a
// command never holds a shared thread while it waits, and one slow channel
// holds up nothing but its own later operations.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/fd.h"
#include "framework/host.h"
#include "ssh/handles.h"

namespace plovrin::ssh {

// What the protocol thread reports to the rest of the subsystem (the
// connection's client handler). Called one at a time, with the session held
// (on the protocol thread, or on a thread whose posted job runs at once).
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // Called once, before anything else: `resume(channel)` (from any thread)
  // asks the protocol thread to offer a channel's held-back output again.
  virtual void attach(std::function<void(uint32_t)> resume) = 0;
  // The server's key at a later key exchange (the first is checked while
  // connecting); an error ends the connection.
  virtual Result<void> check_server_key(ssh_key key) = 0;
  // A chunk of a channel's output. False: not taken now (its consumer is
  // behind). The chunk then stays in the channel, whose window stays closed
  // so the server waits, and it is offered again, first, after `resume`.
  virtual bool data(uint32_t channel, std::string_view bytes, bool extended) = 0;
  // The server closed the channel; comes after all of its output was taken.
  virtual void channel_close(uint32_t channel) = 0;
  virtual void disconnected() = 0;
};

// Output of a one-shot command, collected on the protocol thread until the
// channel's end of file or close, or the end of the connection. `done` gets
// the raw bytes, or an error, once.
struct ExecOutput {
  // Output held for one command at most; past it the call fails and its
  // channel is closed (the command is not waited for).
  static constexpr size_t kLimit = size_t{64} << 20;

  std::string bytes;
  // With `stderr_last`, standard error is kept apart and follows all of
  // standard output: the two streams' packets interleave as the server sends
  // them, so what another program printed on standard error (a login shell's
  // banner) could otherwise land in the middle of the command's own output.
  bool stderr_last = false;
  std::string err;
  std::function<void(Result<std::string>)> done;
  bool finished = false;
  // A caller that waits no longer than this: at the deadline the remote
  // command is sent a hang-up, its channel is closed and the call fails with
  // `late`, so a command stuck on the server (a stopped tmux) does not stay.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string late;
  void append(std::string_view chunk, bool extended) {
    if (finished) return;
    if (chunk.size() > kLimit - bytes.size() - err.size()) {
      std::string().swap(bytes);
      std::string().swap(err);
      return fail("Exec failed: the command's output passed 64 MiB; its channel was closed");
    }
    (extended && stderr_last ? err : bytes).append(chunk);
  }
  void finish() {
    if (finished) return;
    finished = true;
    bytes.append(err);
    done(std::move(bytes));
  }
  void fail(std::string why) {
    if (finished) return;
    finished = true;
    done(plovrin::fail(std::move(why)));
  }
};

class Protocol;
class Forwards;  // ssh/forward.h
template <class T>
using Then = std::function<void(Protocol&, Result<T>)>;

// What a job may do, with the session held. Once the connection has ended
// every operation fails with the reason it ended. Completions run on the
// protocol thread (or at once, on the caller's, when the connection has ended).
class Protocol {
 public:
  virtual ~Protocol() = default;
  virtual bool alive() = 0;
  // libssh's last error message, or why the connection ended.
  virtual std::string error() = 0;
  // Opens a session channel and numbers it; `opened` runs once the server has
  // answered. With `exec`, the channel's output is collected there.
  virtual void open_channel(std::shared_ptr<ExecOutput> exec, Then<uint32_t> opened) = 0;
  // Sends a channel request: `send` is called, again while it answers
  // SSH_AGAIN, until the server has replied; then `replied`.
  virtual void request(uint32_t channel, std::function<int(ssh_channel)> send,
                       Then<void> replied) = 0;
  // Queue behind what the channel has queued already. A write goes out as the
  // channel's window allows, in turn with the other channels' writes, and
  // completes once all of its bytes are in libssh's hands (not waiting for
  // what other channels have queued); it fails when its channel or the
  // connection ends first, its error naming what happened and how much of it
  // was sent.
  virtual void write(uint32_t channel, std::string data, Done<void> done) = 0;
  virtual void resize(uint32_t channel, uint32_t cols, uint32_t rows, Done<void> done) = 0;
  // Sends a close once the queued writes are out; the channel is forgotten
  // once the server has closed it too. Output that still comes is dropped.
  virtual void close_channel(uint32_t channel) = 0;
  // Offers the channel's held-back output again (see ConnectionEvents::data).
  virtual void resume(uint32_t channel) = 0;
  // Sends the disconnect message (reason 11) with `description` once what is
  // queued has gone out (at most a short while), and ends the connection.
  virtual void disconnect(const char* description) = 0;
  // The connection's remote port forwards; none once it has ended.
  virtual Forwards* forwards() { return nullptr; }
};

class Connection {
 public:
  class Core;

  // Takes over a connected, authenticated session and `wake`, an eventfd that
  // other threads write to get the protocol loop out of its wait. `serve()`
  // then runs the loop on the calling thread until the connection ends.
  static std::shared_ptr<Connection> create(SessionPtr session, Fd wake,
                                            std::unique_ptr<ConnectionEvents> events);
  ~Connection();  // ends the connection; its thread finishes on its own

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The protocol loop, to run on the connection's own thread. It holds the
  // connection's core, not the connection: dropping the last Connection ends it.
  std::function<void()> serve() const;

  // Runs `job` on the protocol thread; after the connection has ended it runs
  // at once on the caller's thread with a protocol whose every operation fails.
  void post(std::function<void(Protocol&)> job);

 private:
  Connection() = default;
  std::shared_ptr<Core> core_;
};

// Runs `body`; an exception it throws completes `done` with an error instead
// of escaping the protocol thread.
template <class T, class F>
void guarded(const Done<T>& done, F&& body) {
  try {
    body();
  } catch (...) {
    done(fail(internal_error(std::current_exception())));
  }
}

}  // namespace plovrin::ssh
