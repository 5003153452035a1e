/*
 * Loads and saves the window's state as a JSON object. Loading answers no state for a missing,
 * unparsable, mistyped or out-of-range file. Saving writes x and y only when a position is known,
 * which is the pair that loading needs before it sets has_position.
 */
#include "framework/window_state.h"

#include <fstream>
#include <system_error>

#include "framework/json.h"

namespace plovrin::framework {

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // With exceptions off, text that fails to parse gives a discarded value, which is not an object.
  auto j = Json::parse(in, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  WindowState s;
  try {
    s.width = j.value("width", 0);
    s.height = j.value("height", 0);
    s.has_position = j.contains("x") && j.contains("y");
    s.x = j.value("x", 0);
    s.y = j.value("y", 0);
    s.maximized = j.value("maximized", false);
    s.fullscreen = j.value("fullscreen", false);
    s.visible = j.value("visible", true);
    s.decorated = j.value("decorated", true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (s.width <= 0 || s.height <= 0 || s.width > 100000 || s.height > 100000) return std::nullopt;
  return s;
}

bool save_window_state(const std::filesystem::path& file, const WindowState& s) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  Json j = {{"width", s.width},           {"height", s.height},   {"maximized", s.maximized},
            {"fullscreen", s.fullscreen}, {"visible", s.visible}, {"decorated", s.decorated}};
  if (s.has_position) {
    j["x"] = s.x;
    j["y"] = s.y;
  }
  // Write beside and rename, so a crash mid-write never leaves half a file.
  auto tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << j.dump(2) << '\n';
    if (!out) return false;
  }
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

}  // namespace plovrin::framework
