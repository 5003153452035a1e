/*
 * Formats trace lines and hands them to one process-wide sink. The sink writes a line at once
 * while nothing is queued, and otherwise queues it for a writer thread it starts the first time
 * one is needed. Inside a TraceBatch, each thread gathers its lines in a thread-local buffer and
 * passes them to the sink as one piece.
 */
#include "ssh/trace.h"

#include <limits.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "framework/fd_write.h"

namespace plovrin::ssh {
namespace {

constexpr size_t kBound = 256 * 1024;

class Sink {
 public:
  // `line` holds `count` trace lines.
  void put(std::string line, size_t count = 1) {
    std::unique_lock hold(lock_);
    // Writes directly only when nothing is queued and the writer is idle, so a line never
    // overtakes one still waiting. For example, if only 100 of a 300-byte line go out, the other
    // 200 bytes are queued.
    if (lines_.empty() && !writing_) {
      size_t done = write_ready(STDERR_FILENO, line);
      if (done == line.size()) return;
      line.erase(0, done);
    }
    // The bound counts queued bytes only, not the piece the writer is writing. A rejected piece
    // adds all of its `count` lines to the dropped tally.
    if (held_ + line.size() > kBound) {
      dropped_ += count;
      return;
    }
    held_ += line.size();
    lines_.push_back(std::move(line));
    if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
    ready_.notify_one();
  }

 private:
  void run() {
    std::unique_lock hold(lock_);
    for (;;) {
      ready_.wait(hold, [this] { return !lines_.empty() || dropped_ > 0; });
      std::string text;
      if (!lines_.empty()) {
        text = std::move(lines_.front());
        lines_.pop_front();
        held_ -= text.size();
      } else {
        text = "[ssh] " + std::to_string(dropped_) +
               " trace lines were dropped: standard error was not being read\n";
        dropped_ = 0;
      }
      // Set while the lock is released, so that put does not write beside the writer and reorder
      // the output.
      writing_ = true;
      hold.unlock();
      write_all(STDERR_FILENO, text);
      hold.lock();
      writing_ = false;
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  size_t held_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  std::thread writer_;
};

Sink& sink() {
  // Never destroyed: traces may come from other threads during exit, and what
  // is still held then was waiting on a reader that is not reading.
  static Sink* instance = new Sink;
  return *instance;
}

struct Held {
  int batches = 0;
  std::string lines;
  size_t count = 0;
};
// This thread's nesting depth of live batches, and the lines gathered under them.
thread_local Held t_held;

void flush_held() {
  if (t_held.lines.empty()) return;
  std::string lines;
  lines.swap(t_held.lines);
  sink().put(std::move(lines), std::exchange(t_held.count, 0));
}

}  // namespace

TraceBatch::TraceBatch() { ++t_held.batches; }

TraceBatch::~TraceBatch() {
  if (--t_held.batches == 0) flush_held();
}

void trace(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  std::string line;
  if (static_cast<size_t>(n) < sizeof buffer) {
    line.assign(buffer, static_cast<size_t>(n));
  } else {
    // The first vsnprintf call used up `args`, so the list is started again. The second call gets
    // the exact length plus room for the terminating zero, which is then removed.
    line.resize(static_cast<size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(line.data(), line.size(), format, args);
    va_end(args);
    line.pop_back();
  }
  if (t_held.batches == 0) return sink().put(std::move(line));
  t_held.lines += line;
  ++t_held.count;
  // Flushed once the gathered text reaches half of PIPE_BUF, and not only when the outermost batch
  // ends.
  if (t_held.lines.size() >= PIPE_BUF / 2) flush_held();
}

}  // namespace plovrin::ssh
