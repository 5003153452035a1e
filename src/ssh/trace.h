#pragma once
// Trace lines on standard error. A line goes out at once when standard error
// can take it without waiting; while it cannot (a launcher that never drains
// the pipe), lines wait in a bounded buffer that a thread of its own writes
// out, so that a stalled reader of standard error never holds up a keystroke
// or a connection's protocol loop. Lines past the bound are counted, and the
// count is written once standard error moves again.
namespace plovrin::ssh {

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace plovrin::ssh
