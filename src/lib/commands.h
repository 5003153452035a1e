#pragma once
#include <span>

#include "lib/command.h"

namespace plovrin {
// The application's commands, one row each (commands.cpp).
std::span<const Command> command_table();
}  // namespace plovrin
