/*
 * Tracks started threads, each with a flag its body sets on return; add joins the flagged ones
 * under the lock, and join_all joins the rest outside it.
 */
#include "common/threads.h"

namespace plovrin {

ThreadSet::~ThreadSet() {
  std::lock_guard hold(lock_);
  for (auto& r : running_) {
    // The last owner of what holds the set may be one of its own threads.
    if (r.thread.get_id() == std::this_thread::get_id())
      r.thread.detach();
    else
      r.thread.join();
  }
}

void ThreadSet::add(std::thread thread, std::function<void()> interrupt,
                    std::shared_ptr<std::atomic<bool>> done) {
  std::lock_guard hold(lock_);
  // A flagged thread is past its body, so joining it waits only for the thread to exit.
  for (auto it = running_.begin(); it != running_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
  running_.push_back(Running{std::move(thread), std::move(interrupt), std::move(done)});
}

void ThreadSet::join_all() {
  // Repeats until a swap finds the list empty, because threads started while these are joined land
  // in running_ again.
  for (;;) {
    std::list<Running> running;
    {
      std::lock_guard hold(lock_);
      running.swap(running_);
    }
    if (running.empty()) return;
    for (auto& r : running) {
      if (r.interrupt) r.interrupt();
      r.thread.join();
    }
  }
}

}  // namespace plovrin
