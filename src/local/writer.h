#pragma once
// Input to one session's terminal. Bytes go straight to the master while the
// terminal takes them without waiting; what it cannot take yet waits in this
// session's own FIFO, drained by a thread of its own, so a program that reads
// nothing never holds up the caller, the worker pool or other sessions.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "local/latch.h"

namespace plovrin::local {

class PtyWriter {
 public:
  // `master` is not owned and must outlive the writer; `stop` ends the drain.
  PtyWriter(int master, std::shared_ptr<Latch> stop);
  ~PtyWriter();  // bytes still queued are dropped
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // "Write failed: {}" for a failure now, or one left by an earlier queued write.
  Result<void> write(std::string_view bytes);
  // "Resize failed: {}"; after queued input it waits its turn behind it.
  Result<void> resize(uint16_t rows, uint16_t cols);

  // Most input held back for a program that is not reading.
  static constexpr size_t kQueueLimit = 16 << 20;

 private:
  struct Op {
    std::string bytes;
    std::optional<std::pair<uint16_t, uint16_t>> size;  // rows, cols
  };
  enum class Step { done, again, failed };
  Step write_some(std::string& bytes, std::string& error);  // lock_ held
  void drain();

  int master_;
  std::shared_ptr<Latch> stop_;
  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<Op> queue_;
  size_t queued_bytes_ = 0;
  std::optional<std::string> failure_;  // of a queued write, told to the next call
  std::thread thread_;
};

}  // namespace plovrin::local
