#pragma once
// The window's saved geometry and flags, kept between runs in a small JSON file.
#include <filesystem>
#include <optional>

namespace plovrin::framework {

struct WindowState {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool has_position = false;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
};

std::optional<WindowState> load_window_state(const std::filesystem::path& file);
bool save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace plovrin::framework
