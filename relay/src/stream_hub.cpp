/*
 * Keeps, for each user, the list of EventStreams objects that have an open stream of that user,
 * guarded by `mu_`. Each `add` pushes one entry and each `remove` erases one, so an object stays
 * listed until all its streams of the user close. `changed` copies the list under the lock and
 * wakes each distinct object after releasing it.
 */
#include "stream_hub.h"

#include <algorithm>

#include "event_streams.h"

namespace relay {

void StreamHub::add(const std::string& uid, EventStreams* streams) {
  std::lock_guard lock(mu_);
  by_user_[uid].push_back(streams);
}

void StreamHub::remove(const std::string& uid, EventStreams* streams) {
  std::lock_guard lock(mu_);
  auto it = by_user_.find(uid);
  if (it == by_user_.end()) return;
  auto& list = it->second;
  if (auto p = std::find(list.begin(), list.end(), streams); p != list.end()) list.erase(p);
  if (list.empty()) by_user_.erase(it);
}

void StreamHub::changed(const std::string& uid) {
  std::vector<EventStreams*> targets;
  {
    std::lock_guard lock(mu_);
    auto it = by_user_.find(uid);
    if (it == by_user_.end()) return;
    targets = it->second;
  }
  // One EventStreams object appears once per open stream, so sorting and dropping repeats wakes
  // each object only once.
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  for (auto* t : targets) t->changed_from_any_thread(uid);
}

}  // namespace relay
