#pragma once
#include "framework/fd.h"

namespace plovrin::image {
using plovrin::Fd;
}  // namespace plovrin::image
