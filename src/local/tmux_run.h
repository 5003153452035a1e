#pragma once
// One run of the local `tmux` program.
#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace plovrin::local {

// The tmux commands run on the main thread: one command, with all its tmux
// runs, takes at most this long; a tmux that hangs is killed rather than
// freezing the window.
inline constexpr std::chrono::seconds kTmuxTimeLimit{5};

using TmuxDeadline = std::chrono::steady_clock::time_point;

// The deadline of a command that starts now.
inline TmuxDeadline tmux_deadline() { return std::chrono::steady_clock::now() + kTmuxTimeLimit; }

// Runs `tmux -u` from PATH with `args` (no shell), LANG "en_US.UTF-8", empty
// standard input; -u makes tmux print tabs and names unchanged whatever the
// locale. Its standard output as text when it exits with code 0, the empty
// text for any other end; "tmux not available: {}" when it cannot be started
// or is killed at `deadline` (not started when the deadline has passed).
Result<std::string> run_tmux(const std::vector<std::string>& args, TmuxDeadline deadline);

// One run with a deadline of its own.
inline Result<std::string> run_tmux(const std::vector<std::string>& args) {
  return run_tmux(args, tmux_deadline());
}

}  // namespace plovrin::local
