#pragma once
// Stores hook events on a thread of its own, many to a transaction: a post
// waits for the commit that holds its event, however many posts share it.
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "store.h"

namespace relay {

class StreamHub;

class EventWriter {
 public:
  // Called on the submitter's main context once the event is stored or not.
  using Done = std::function<void(bool stored)>;

  EventWriter(Store& store, StreamHub& hub);
  ~EventWriter();
  // Stores what is queued and ends the thread; later posts fail at once.
  void stop();
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  void submit(NewEvent event, GMainContext* context, Done done);

 private:
  struct Item {
    NewEvent event;
    GMainContext* context;
    Done done;
  };
  void run();
  void write(std::vector<Item>& batch);

  Store& store_;
  StreamHub& hub_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace relay
