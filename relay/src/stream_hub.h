#pragma once
// Which serving threads hold streams of which user, so that a stored event
// wakes only the threads that have someone to tell.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace relay {

class EventStreams;

class StreamHub {
 public:
  void add(const std::string& uid, EventStreams* streams);
  void remove(const std::string& uid, EventStreams* streams);
  // Asks every thread with a stream of `uid` to send it a new snapshot.
  void changed(const std::string& uid);

 private:
  std::mutex mu_;
  // One entry per open stream, so a thread stays listed while any is open.
  std::unordered_map<std::string, std::vector<EventStreams*>> by_user_;
};

}  // namespace relay
