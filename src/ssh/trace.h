#pragma once
// Trace lines on standard error. A line goes out at once when standard error
// can take it without waiting; while it cannot (a launcher that never drains
// the pipe), lines wait in a bounded buffer that a thread of its own writes
// out, so that a stalled reader of standard error never holds up a keystroke
// or a connection's protocol loop. Lines past the bound are counted, and the
// count is written once standard error moves again.
namespace plovrin::ssh {

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// While one is alive, this thread's trace lines are held and go out together
// when the outermost one ends (or once they fill a pipe's atomic write): a
// keystroke on its way to the server, and its echo on its way to the page,
// are then not held up by writes to standard error.
class TraceBatch {
 public:
  TraceBatch();
  ~TraceBatch();
  TraceBatch(const TraceBatch&) = delete;
  TraceBatch& operator=(const TraceBatch&) = delete;
};

}  // namespace plovrin::ssh
