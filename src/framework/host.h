#pragma once
// What a command may ask of the application it runs in ("the application
// handle"). The GTK host and the headless bridge each implement it; the
// subsystems see only this header, never GTK or WebKit.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/json.h"

namespace plovrin {

// A command call as the page sends it.
struct Call {
  std::string name;
  Json args;           // the argument object (anything else: every key absent)
  bool bytes = false;  // the page sent raw bytes instead of an object
};

// Answers a call; called exactly once, from any thread.
using Reply = std::function<void(Result<Json>)>;

// Takes a call of one of the application's own commands; false when the name
// is not one of them.
using CommandHandler = std::function<bool(Call, Reply)>;

// Completes a command that answers later (a command taking a `Done<T>` hands
// its work over and returns at once). Called exactly once, from any thread.
template <class T>
using Done = std::function<void(Result<T>)>;

// One stream of output on its way to the page: a shell's or a local session's.
// Each stream has its own bound on what is sent but not yet taken by the page
// (for the bridge: not yet written to its standard output). Past the bound the
// producer is told to stop consuming its source (SSH: leave the channel window
// closed; local: stop reading the terminal) until the stream has drained.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Sends one event of the stream, in order with its other events and with
  // every `Host::emit` made after it. `bytes` is what it counts against the
  // bound. False when the stream is now over its bound: the producer pauses
  // and waits for the `resume` it gave `Host::open_output`.
  virtual bool emit(std::string_view event, const Json& payload, size_t bytes) = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // Broadcasts an event to every web view. Callable from any thread; a failed
  // delivery is dropped silently.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Opens the output stream `id` (a shell or local session id). `resume` is
  // called once, from any thread, each time the stream drains after an `emit`
  // that returned false; it must not block, and it may still run once while
  // the stream is being destroyed (capture the producer weakly). Destroying the
  // stream drops its accounting; events already sent are still delivered.
  virtual std::unique_ptr<OutputStream> open_output(std::string id,
                                                    std::function<void()> resume) = 0;

  // The user's cache directory (XDG_CACHE_HOME or ~/.cache).
  virtual std::filesystem::path cache_dir() const = 0;

  // Whether the user dropped this exact file onto the window during this run.
  // Only such files may be read on the page's request.
  virtual bool was_dropped(const std::filesystem::path& path) const = 0;
};

}  // namespace plovrin
