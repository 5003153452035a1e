#pragma once
// The relay uses the project's result type: a value or the text explaining why not.
#include "common/result.h"

namespace relay {
using plovrin::Error;
using plovrin::fail;
using plovrin::Result;
}  // namespace relay
