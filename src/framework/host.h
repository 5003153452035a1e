#pragma once
// What a command may ask of the application it runs in ("the application
// handle"). The GTK host and the headless bridge each implement it; the
// subsystems see only this header, never GTK or WebKit.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "framework/json.h"
#include "framework/result.h"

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

class Host {
 public:
  virtual ~Host() = default;

  // Broadcasts an event to every web view. Callable from any thread; a failed
  // delivery is dropped silently.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // The user's cache directory (XDG_CACHE_HOME or ~/.cache).
  virtual std::filesystem::path cache_dir() const = 0;

  // Whether the user dropped this exact file onto the window during this run.
  // Only such files may be read on the page's request.
  virtual bool was_dropped(const std::filesystem::path& path) const = 0;
};

}  // namespace plovrin
