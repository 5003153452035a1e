/*
 * Runs one serving thread around a private GMainContext and loop. The constructor starts the
 * thread and blocks until `run` fulfils the promise; `run` makes the context thread-default,
 * builds the EventStreams and Server on it, records any serve error, and then runs the loop until
 * the destructor queues a quit through the context.
 */
#include "worker.h"

#include "event_streams.h"
#include "server.h"

namespace relay {

Worker::Worker(Relay& relay, GSocket* socket, bool hooks_only)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread(
      [this, &relay, socket, hooks_only, &ready] { run(relay, socket, hooks_only, ready); });
  // The wait is required because `ready` lives on this stack frame and the thread holds it by
  // reference; it also means `error_` is set before the constructor returns.
  started.wait();
}

Worker::~Worker() {
  // Through the context rather than g_main_loop_quit: a quit that came before
  // the loop began to run would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void Worker::run(Relay& relay, GSocket* socket, bool hooks_only, std::promise<void>& ready) {
  g_main_context_push_thread_default(context_);
  {
    EventStreams streams(relay.store, relay.hub, context_);
    streams.start_keep_alive(relay.options.keep_alive_seconds);
    auto server = Server::serve(relay, streams, socket, hooks_only);
    if (!server) error_ = server.error();
    ready.set_value();
    // When serving failed the loop is never run, so the thread leaves the block at once.
    if (server) g_main_loop_run(loop_);
  }
  g_main_context_pop_thread_default(context_);
}

}  // namespace relay
