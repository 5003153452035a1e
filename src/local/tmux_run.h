#pragma once
// One run of the local `tmux` program.
#include <chrono>
#include <string>
#include <vector>

#include "framework/result.h"

namespace plovrin::local {

// The tmux commands run on the main thread: a tmux that hangs is killed after
// this long rather than freezing the window.
inline constexpr std::chrono::seconds kTmuxTimeLimit{5};

// Runs `tmux` from PATH with `args` (no shell), LANG "en_US.UTF-8", empty
// standard input. Its standard output as text when it exits with code 0, the
// empty text for any other end; "tmux not available: {}" when it cannot be
// started or is killed for running past the time limit.
Result<std::string> run_tmux(const std::vector<std::string>& args);

}  // namespace plovrin::local
