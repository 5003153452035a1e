#include "local/tmux.h"

#include <array>
#include <chrono>

#include "common/utf8.h"
#include "local/tmux_run.h"

namespace plovrin::local {

void to_json(Json& j, const LocalTmuxSession& s) {
  j = Json{{"name", s.name}, {"windows", s.windows}, {"attached", s.attached}};
  if (!s.id.empty()) {
    j["id"] = s.id;
    j["pid"] = s.pid;
  }
}

void to_json(Json& j, const LocalTmuxWindow& w) {
  j = Json{{"index", w.index}, {"name", w.name}, {"active", w.active}};
}

namespace {

// Lines split at "\n", one trailing "\r" removed; nothing after a final newline.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The first three "|||"-separated pieces, or nothing when there are fewer.
std::optional<std::array<std::string_view, 3>> pieces_of(std::string_view line) {
  constexpr std::string_view sep = "|||";
  std::array<std::string_view, 3> out;
  for (size_t i = 0; i < 2; ++i) {
    size_t at = line.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    out[i] = line.substr(0, at);
    line.remove_prefix(at + sep.size());
  }
  out[2] = line.substr(0, line.find(sep));
  return out;
}

// Digits with one optional leading "+", within 32 bits; anything else is 0.
uint32_t number_of(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

bool flag_of(std::string_view piece) { return piece == "1"; }

// Every "|||"-separated piece.
std::vector<std::string_view> all_pieces(std::string_view line) {
  constexpr std::string_view sep = "|||";
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = line.find(sep);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + sep.size());
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}
bool is_session_id(std::string_view s) {
  return s.size() > 1 && s[0] == '$' && all_digits(s.substr(1));
}

bool is_unicode_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// tmux's answers reach here decoded already (run_tmux), so every character
// is whole.
std::string_view trim(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_unicode_space(code_point_at(s, 0, len))) s.remove_prefix(len);
  // From the end: step back over continuation bytes to each character's start.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(code_point_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// tmux reads a new session name as a format: "##" is its "#", so a name
// holding "#(…)" runs nothing and "#{…}" stays as typed.
std::string format_literal(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '#') out += '#';
    out += c;
  }
  return out;
}

// Targets name the session by the id found for its exact name; a window
// target is the id and a colon (the session's current window).
std::string window_target(const std::string& id) { return id + ":"; }

}  // namespace

std::vector<LocalTmuxSession> parse_sessions(std::string_view output) {
  std::vector<LocalTmuxSession> out;
  for (auto line : lines_of(output)) {
    auto p = all_pieces(line);
    size_t n = p.size();
    if (n >= 5 && is_session_id(p[n - 2]) && all_digits(p[n - 1])) {
      std::string name(p[0]);
      for (size_t i = 1; i + 4 < n; ++i) name.append("|||").append(p[i]);
      out.push_back({std::move(name), number_of(p[n - 4]), flag_of(p[n - 3]), std::string(p[n - 2]),
                     std::string(p[n - 1])});
    } else if (n >= 3) {
      out.push_back({std::string(p[0]), number_of(p[1]), flag_of(p[2]), {}, {}});
    }
  }
  return out;
}

Result<std::string> tmux_find_session(const std::string& name, TmuxDeadline deadline) {
  auto out = run_tmux({"list-sessions", "-F", "#{session_id} #{session_name}"}, deadline);
  if (!out) return fail(out.error());
  for (auto line : lines_of(*out)) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    if (line.substr(space + 1) == name && is_session_id(line.substr(0, space)))
      return std::string(line.substr(0, space));
  }
  return std::string();
}

std::vector<LocalTmuxWindow> parse_windows(std::string_view output) {
  std::vector<LocalTmuxWindow> out;
  for (auto line : lines_of(output)) {
    if (auto p = pieces_of(line))
      out.push_back({number_of((*p)[0]), std::string((*p)[1]), flag_of((*p)[2])});
  }
  return out;
}

Result<std::vector<LocalTmuxSession>> tmux_list_sessions() {
  auto out = run_tmux({"list-sessions", "-F", kSessionsFormat});
  if (!out) return fail(out.error());
  return parse_sessions(*out);
}

Result<std::vector<LocalTmuxWindow>> tmux_list_windows(std::string session_name) {
  const auto deadline = tmux_deadline();
  auto id = tmux_find_session(session_name, deadline);
  if (!id) return fail(id.error());
  if (id->empty()) return std::vector<LocalTmuxWindow>{};
  auto out = run_tmux({"list-windows", "-t", *id, "-F", kWindowsFormat}, deadline);
  if (!out) return fail(out.error());
  return parse_windows(*out);
}

Result<std::string> tmux_list_activity() {
  auto out = run_tmux({"list-windows", "-a", "-F", kActivityFormat});
  std::string report = out ? std::move(*out) : std::string();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  report += "NOW=" + std::to_string(now < 0 ? 0 : now) + "\n";
  return report;
}

Result<std::string> tmux_capture_pane(std::string session_name, std::optional<int32_t> start_line) {
  const auto deadline = tmux_deadline();
  auto id = tmux_find_session(session_name, deadline);
  if (!id) return fail(id.error());
  if (id->empty()) return std::string();
  if (start_line && *start_line < 0)
    return run_tmux(
        {"capture-pane", "-p", "-e", "-S", std::to_string(*start_line), "-t", window_target(*id)},
        deadline);
  return run_tmux({"capture-pane", "-p", "-e", "-t", window_target(*id)}, deadline);
}

Result<void> tmux_new_window(std::string session_name) {
  const auto deadline = tmux_deadline();
  auto id = tmux_find_session(session_name, deadline);
  if (!id) return fail(id.error());
  if (id->empty()) return {};
  auto out = run_tmux({"new-window", "-t", window_target(*id)}, deadline);
  if (!out) return fail(out.error());
  return {};
}

Result<Json> tmux_rename_session(std::string old_name, std::string new_name) {
  const auto deadline = tmux_deadline();
  // Followed by its id: tmux may store the name in a form of its own ("v1.2"
  // becomes "v1_2"), and the answer is the name it has now.
  // A name that begins with "$" would be read as an id by every later target.
  if (!new_name.empty() && new_name.front() == '$')
    return fail("A session name cannot begin with \"$\": tmux would read it as a session id");
  auto id = tmux_find_session(old_name, deadline);
  if (!id) return fail(id.error());
  const std::string& session = *id;
  if (session.empty()) return Json(nullptr);
  // "--": a new name that begins with "-" is a name, not a flag.
  auto out = run_tmux({"rename-session", "-t", session, "--", format_literal(new_name)}, deadline);
  if (!out) return fail(out.error());
  // Not display-message: it answers for another session when its target is gone.
  auto now = run_tmux(
      {"list-sessions", "-f", "#{==:#{session_id}," + session + "}", "-F", "#{session_name}"},
      deadline);
  if (!now) return fail(now.error());
  if (!now->empty() && now->back() == '\n') now->pop_back();
  return Json(*now);
}

// Runs nothing. The session's windows follow its clients by the session's own
// window-size rule, and the tab's client is the local session whose terminal
// `local_resize` sizes; "resize-window" would pin the window (window-size
// manual) for every other client, and keep it pinned after we detach.
Result<void> tmux_resize_window(std::string, uint32_t, uint32_t) { return {}; }

Result<void> tmux_refresh_client(std::string session_name) {
  const auto deadline = tmux_deadline();
  auto id = tmux_find_session(session_name, deadline);
  if (!id) return fail(id.error());
  if (id->empty()) return {};
  auto out = run_tmux({"list-clients", "-t", *id, "-F", kClientsFormat}, deadline);
  if (!out) return fail(out.error());
  for (auto line : lines_of(*out)) {
    auto tty = trim(line);
    if (tty.empty()) continue;
    // Past the command's deadline no further run is started.
    if (!run_tmux({"refresh-client", "-t", std::string(tty)}, deadline)) break;
  }
  return {};
}

}  // namespace plovrin::local
