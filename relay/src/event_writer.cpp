/*
 * Batches hook events from serving threads into single store calls on one worker thread, and
 * reports each result on the main context that submitted it. submit queues under mu_ and wakes
 * run, which takes the whole queue, stores it through write, tells StreamHub which users changed,
 * and groups the Done callbacks so each context gets one wake-up. stop lets the thread store what
 * is queued before it ends.
 */
#include "event_writer.h"

#include <algorithm>
#include <set>

#include "stream_hub.h"

namespace relay {
namespace {

// Completions bound for one main context, delivered in one wake-up.
struct Completions {
  std::vector<EventWriter::Done> done;
  // One result for the whole batch: every Done in it gets the same value, since write makes a
  // single add_events call.
  bool stored;
};

gboolean deliver(gpointer data) {
  auto* c = static_cast<Completions*>(data);
  for (auto& d : c->done) d(c->stored);
  return G_SOURCE_REMOVE;
}

}  // namespace

EventWriter::EventWriter(Store& store, StreamHub& hub)
    : store_(store), hub_(hub), thread_([this] { run(); }) {}

EventWriter::~EventWriter() { stop(); }

void EventWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  // joinable is false after the first join, so a second stop, such as the destructor's after an
  // explicit one, returns without joining again.
  if (thread_.joinable()) thread_.join();
}

void EventWriter::submit(NewEvent event, GMainContext* context, Done done) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back({std::move(event), context, std::move(done)});
      wake_.notify_one();
      return;
    }
  }
  // This runs outside the lock and on the caller's own thread, not through its main context.
  done(false);
}

void EventWriter::run() {
  std::vector<Item> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to store
      batch.swap(queue_);
    }
    write(batch);
    batch.clear();
  }
}

void EventWriter::write(std::vector<Item>& batch) {
  std::vector<NewEvent> events;
  events.reserve(batch.size());
  for (auto& item : batch) events.push_back(std::move(item.event));
  auto stored = store_.add_events(events);
  if (!stored) g_warning("%s", stored.error().c_str());
  // Streams first: one a client opens after its post was answered already
  // shows the event, and must not get a second snapshot of it.
  if (stored) {
    std::set<std::string> users;
    for (const auto& e : events) users.insert(e.uid);
    for (const auto& uid : users) hub_.changed(uid);
  }

  std::vector<std::pair<GMainContext*, Completions*>> by_context;
  for (auto& item : batch) {
    auto it = std::find_if(by_context.begin(), by_context.end(),
                           [&](const auto& p) { return p.first == item.context; });
    if (it == by_context.end()) {
      by_context.emplace_back(item.context, new Completions{{}, stored.ok()});
      it = by_context.end() - 1;
    }
    it->second->done.push_back(std::move(item.done));
  }
  for (auto& [context, completions] : by_context)
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, deliver, completions,
                               [](gpointer data) { delete static_cast<Completions*>(data); });
}

}  // namespace relay
