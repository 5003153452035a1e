#pragma once
// The local session commands: start a program or the login shell on a new
// pseudo-terminal, write to it, resize it, and hang it up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/host.h"
#include "local/manager.h"

namespace plovrin::local {

// Rows and columns of a new terminal until the first resize.
inline constexpr uint16_t kSpawnRows = 40;
inline constexpr uint16_t kSpawnCols = 120;

Result<std::string> spawn(Host& host, const LocalState& state,
                          std::optional<std::vector<std::string>> command);
Result<void> send(const LocalState& state, std::string session_id, std::string data);
Result<void> send_key(const LocalState& state, std::string session_id, std::string key);
Result<void> resize(const LocalState& state, std::string session_id, uint16_t cols, uint16_t rows);
Result<void> disconnect(Host& host, const LocalState& state, std::string session_id);

// The bytes a named key stands for ("Up", "C-c", ...); any other name is sent as
// its own text.
std::string_view key_bytes(std::string_view key);

}  // namespace plovrin::local
