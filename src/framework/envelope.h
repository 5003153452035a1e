#pragma once
// The envelope of a call as the page (or the bridge's standard input) sends it:
//   {"cmd": "name", "args": {...}, "bytes": false, ...}
// Checked before anything runs, by the desktop host and the bridge alike, so
// that nothing a caller sends can reach a command or the JSON library in a
// shape they do not expect.
#include <string_view>

#include "framework/host.h"

namespace plovrin {

// Deeper nesting is refused while parsing, before a value is built: every
// recursive walk of a value (copy, dump, decode) stays far from the stack's end.
inline constexpr int kMaxCallDepth = 256;

// Parses one message: a JSON object nested at most kMaxCallDepth deep.
// Errors read "malformed call: …". `id` (when given) gets the message's "id",
// also from a message refused for its depth, so that it can still be answered.
Result<Json> parse_message(std::string_view text, Json* id = nullptr);

// The call a parsed message carries: "cmd" a string, "bytes" a boolean when
// present, "args" anything (what is not an object has every key absent).
Result<Call> to_call(Json& message);

}  // namespace plovrin
