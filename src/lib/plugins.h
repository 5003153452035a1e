#pragma once
#include <vector>

#include "framework/app.h"

namespace plovrin {
// The host's plugins, in the order they are registered.
std::vector<framework::Plugin> host_plugins();
}  // namespace plovrin
