#pragma once
// The framework operations the page may call, one plugin a file. Each
// factory returns the plugin whose install registers its table of operations.
#include <filesystem>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/args.h"

namespace plovrin::framework {

Plugin shell_plugin();         // plugin:shell|open
Plugin dialog_plugin();        // plugin:dialog|message, ask, confirm, open
Plugin notification_plugin();  // plugin:notification|…
Plugin deep_link_plugin();     // plugin:deep-link|get_current
Plugin fs_plugin();            // plugin:fs|read_text_file
Plugin window_plugin();        // plugin:window|…
Plugin menu_plugin();          // plugin:menu|new, popup; plugin:resources|close
Plugin drag_drop_plugin();     // the "plovrin://drag-drop" event stream
Plugin clipboard_plugin();     // plugin:clipboard|read_image, write_text

// The event that carries drags from outside onto the window.
inline constexpr const char* kDragDropEvent = "plovrin://drag-drop";

// A file the user picked in an open dialog: readable for the rest of the run.
void allow_picked_file(const std::filesystem::path& path);

// One argument of an operation: the key's value decoded as T; an absent key
// is null, which only optional kinds accept.
template <class T>
Result<T> arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    if constexpr (args::OptionalKind<T>) return T{};
    return fail(std::string("missing required key ") + key);
  }
  auto value = args::ArgKind<T>::decode(*it);
  if (!value) return fail("invalid args `" + std::string(key) + "`: " + value.error());
  return value;
}

// A boolean argument; absent or null is no value.
inline Result<std::optional<bool>> flag_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<bool>{};
  if (!it->is_boolean())
    return fail("invalid args `" + std::string(key) +
                "`: " + args::invalid_type(*it, "a boolean").message);
  return std::optional<bool>(it->get<bool>());
}

}  // namespace plovrin::framework
