#pragma once
// The queue of events toward the page, without a display: each event and each
// reply takes its place in one sequence per document when it is given; events
// are written at once as JSON into the queue and leave in batches of up to
// about kEventBatch. A batch goes by one of the channel's ways out: the
// request it keeps outstanding on its scheme (held here until there are
// events), the reply to its quick message (a small batch within a budget, so
// that a key's echo is not held up), or, once the channel's document has the
// web process extension, messages to it, at most kPushesInFlight at a time.
// The GTK side (app_events.cpp) hands over the ways out, runs `flush` on the
// main loop when the wake descriptor is readable, and sends the pushes.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/fd.h"
#include "framework/json.h"

namespace plovrin::framework {

// One of the channel's ways out, for one batch. The queue owns it until it
// calls exactly one of the two.
class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual void send(std::unique_ptr<std::string> body) = 0;
  virtual void stop() = 0;  // its document is gone, or another took its place
};

class PageEvents {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends a batch to the extension; `pushed(document)` must follow once the
  // web process has answered (taken or not).
  using Push = std::function<void(std::unique_ptr<std::string> body, uint64_t document)>;

  // Larger batches cost the web process a fresh mapping (and its page faults)
  // for each message its IPC thread receives.
  static constexpr size_t kEventBatch = size_t{256} << 10;
  static constexpr size_t kQuickBatch = size_t{8} << 10;  // at most, and the budget's cap
  static constexpr double kQuickRate = 32 << 10;          // bytes a second
  // Two: one waits in the web process while the page takes the other. More
  // let the web process hold more of a flood at once (bench/flood/README.md).
  static constexpr int kPushesInFlight = 2;

  explicit PageEvents(Push push, std::function<Clock::time_point()> now = Clock::now);
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;

  // Readable when a flush is due; the main loop reads it (`take_wake`) and
  // calls `flush`.
  int wake_fd() const { return wake_.get(); }
  void take_wake();

  // Any thread. `tail` is written into the event's array after the payload.
  void emit(std::string_view event, const Json& payload, std::string_view tail = {});
  uint64_t document();
  // A reply's place in the order of `document`: "" for a document that is gone.
  std::string reply_place(uint64_t document);

  // Main thread. The channel's request for events: `document` "new" on its
  // first, "push" when the extension takes the rest, or its document's number.
  // One of a document that is gone is stopped.
  void pull(std::string_view document, std::unique_ptr<Outlet> request);
  // The channel's quick message, for small batches.
  void quick_pull(std::string_view document, std::unique_ptr<Outlet> reply);
  // Sends what the ways out that are ready allow; `even_empty` answers the
  // held request with an empty batch (its document's number).
  void flush(bool even_empty = false);
  void pushed(uint64_t document);
  // A new document: the old one's events and ways out are dropped.
  void reset();

 private:
  void wake_locked();
  void push_locked(std::unique_lock<std::mutex>& hold);
  std::unique_ptr<std::string> sealed_locked(std::string events);

  Push push_;
  std::function<Clock::time_point()> now_;
  Fd wake_;

  std::mutex lock_;
  std::deque<std::string> chunks_;  // JSON arrays, the last one still open
  uint64_t sequence_ = 0;           // of the last event or reply of the document
  uint64_t document_ = 0;
  std::unique_ptr<Outlet> held_;   // the channel's request, until there are events
  std::unique_ptr<Outlet> quick_;  // its quick message, until there are events
  bool flush_due_ = false;         // the wake descriptor was written
  double quick_budget_ = kQuickBatch;
  Clock::time_point quick_refilled_;
  bool pushing_ = false;
  int pushes_in_flight_ = 0;
};

}  // namespace plovrin::framework
