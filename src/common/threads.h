#pragma once
// Threads that each run one body to its end, joined by their owner: the ones
// that have finished are joined as new ones start, so that they do not pile
// up, and `join_all` waits for the rest.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace plovrin {

class ThreadSet {
 public:
  ThreadSet() = default;
  ~ThreadSet();  // joins every thread but the calling one
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `body` on a thread of its own. `interrupt`, when given, is what
  // `join_all` calls before it joins the thread, to get the body out of a wait
  // that nothing else ends.
  template <class Body>
  void start(Body body, std::function<void()> interrupt = {}) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::optional<Body>(std::move(body)), done]() mutable {
      (*body)();
      body.reset();  // what it holds goes before the thread counts as done
      done->store(true);
    });
    add(std::move(thread), std::move(interrupt), std::move(done));
  }

  // Interrupts and joins every thread, those started meanwhile included.
  void join_all();

 private:
  struct Running {
    std::thread thread;
    std::function<void()> interrupt;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void add(std::thread thread, std::function<void()> interrupt,
           std::shared_ptr<std::atomic<bool>> done);

  std::mutex lock_;
  std::list<Running> running_;
};

}  // namespace plovrin
