#pragma once
// What output streams have sent and their consumer has not taken yet (the
// bridge: not yet written to standard output; the page: not yet acknowledged).
// Each stream has a bound of its own and all of them together one more, so
// that an answer or a status event queued behind the streams waits behind a
// bounded amount of output however many shells stream at once: at most the
// total bound plus the one event of each stream that crossed it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace plovrin {

class FlowControl {
 public:
  struct Limits {
    size_t stream_high = size_t{4} << 20;  // a stream pauses past this
    size_t stream_low = size_t{1} << 20;   // and resumes at or below this
    size_t total_high = size_t{4} << 20;   // every stream pauses past this sum
    size_t total_low = size_t{2} << 20;    // and resumes at or below it
  };
  using Key = uint64_t;

  FlowControl() = default;
  explicit FlowControl(Limits limits) : limits_(limits) {}

  // A new stream; `resume` is called (outside the lock, from the thread that
  // took the bytes) each time it may go on after `sent` returned false.
  Key open(std::function<void()> resume);
  // Forgets the stream; what it had pending no longer counts.
  void close(Key key);
  // The stream sent `bytes`: whether it may go on (else it pauses until its
  // resume), and the consumer's generation the bytes were counted in.
  struct Sent {
    bool under = true;
    uint64_t generation = 0;
  };
  Sent sent(Key key, size_t bytes);
  // The consumer took `bytes` of the stream's output; counts of an older
  // generation are ignored.
  void taken(Key key, size_t bytes, uint64_t generation = 0);
  // A new consumer (a new page): nothing is pending any more, every paused
  // stream resumes, and the generation moves on.
  void reset();

  size_t total() const;  // for tests and benchmarks

 private:
  struct Stream {
    size_t pending = 0;
    bool paused = false;
    std::function<void()> resume;
  };
  bool over(const Stream& s) const {
    return s.pending > limits_.stream_high || total_ > limits_.total_high;
  }
  // Streams that may go on now; called with the lock held.
  std::vector<std::function<void()>> resumable();

  Limits limits_;
  mutable std::mutex lock_;
  std::map<Key, Stream> streams_;
  Key next_ = 0;
  size_t total_ = 0;
  size_t paused_ = 0;  // how many streams are paused
  uint64_t generation_ = 0;
};

}  // namespace plovrin
