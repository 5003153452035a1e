#pragma once
// Open Server-Sent-Event streams, by user. Each stream gets a snapshot of the
// user's newest events at connect and after every change, and keep-alives.
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace relay {

class Store;

class EventStreams {
 public:
  explicit EventStreams(Store& store);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Takes over the message: answers with the stream and its first snapshot.
  void open(const std::string& uid, SoupServerMessage* msg);
  // The user's events changed; their streams get a new snapshot soon, one per
  // turn of the main loop however many events arrived in it.
  void changed(const std::string& uid);
  void start_keep_alive(int seconds);

 private:
  struct Stream;
  static void on_wrote_chunk(SoupServerMessage*, gpointer);
  static void on_finished(SoupServerMessage*, gpointer);
  static gboolean flush_changes(gpointer);
  static gboolean keep_alive(gpointer);

  void send_snapshot(Stream& s, const std::string& text);
  void write(Stream& s, const std::string& text);
  void close(Stream* s);

  Store& store_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Stream>>> by_user_;
  std::unordered_set<std::string> dirty_users_;
  guint flush_source_ = 0;
  guint keep_alive_source_ = 0;
};

}  // namespace relay
