#pragma once
// The local tmux commands: listings of sessions, windows and activity, pane
// capture, and the actions on sessions and windows. Each runs tmux once per
// step on the calling thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/json.h"
#include "local/tmux_run.h"

namespace plovrin::local {

struct LocalTmuxSession {
  std::string name;
  uint32_t windows = 0;
  bool attached = false;
  // tmux's session id ("$3") and its server's pid; empty when not listed.
  std::string id;
  std::string pid;
};

struct LocalTmuxWindow {
  uint32_t index = 0;
  std::string name;
  bool active = false;
};

void to_json(Json& j, const LocalTmuxSession& s);
void to_json(Json& j, const LocalTmuxWindow& w);

inline constexpr char kSessionsFormat[] =
    "#{session_name}|||#{session_windows}|||#{session_attached}|||#{session_id}|||#{pid}";
inline constexpr char kWindowsFormat[] = "#{window_index}|||#{window_name}|||#{window_active}";
inline constexpr char kActivityFormat[] = "#{session_name}\t#{window_index}\t#{window_activity}";
inline constexpr char kClientsFormat[] = "#{client_tty}";

// The listing parsers, for tmux's output in the formats above. A session line
// with its id and pid last is read from both ends, so a name may hold "|||".
std::vector<LocalTmuxSession> parse_sessions(std::string_view output);
std::vector<LocalTmuxWindow> parse_windows(std::string_view output);

// The id ("$3") of the session called exactly `name`, compared here: tmux
// itself reads a target that begins with "$" as an id, and may take a name for
// a client's terminal. Empty when there is no such session.
Result<std::string> tmux_find_session(const std::string& name, TmuxDeadline deadline);

Result<std::vector<LocalTmuxSession>> tmux_list_sessions();
Result<std::vector<LocalTmuxWindow>> tmux_list_windows(std::string session_name);
Result<std::string> tmux_list_activity();
Result<std::string> tmux_capture_pane(std::string session_name, std::optional<int32_t> start_line);
Result<void> tmux_new_window(std::string session_name);
// The session's name as tmux stored it, or null when there is no such session.
Result<Json> tmux_rename_session(std::string old_name, std::string new_name);
Result<void> tmux_resize_window(std::string session_name, uint32_t cols, uint32_t rows);
Result<void> tmux_refresh_client(std::string session_name);

}  // namespace plovrin::local
