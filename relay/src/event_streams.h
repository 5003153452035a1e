#pragma once
// The open Server-Sent-Event streams of one serving thread, by user. Each
// stream gets a snapshot of the user's newest events at connect and after
// every change, and keep-alives. All but changed_from_any_thread run on the
// thread's own main context.
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace relay {

class Store;
class StreamHub;

class EventStreams {
 public:
  EventStreams(Store& store, StreamHub& hub, GMainContext* context);
  ~EventStreams();
  EventStreams(const EventStreams&) = delete;
  EventStreams& operator=(const EventStreams&) = delete;

  // Takes over the message: answers with the stream and its first snapshot.
  void open(const std::string& uid, SoupServerMessage* msg);
  // The user's events changed; their streams get a new snapshot soon, one per
  // turn of the main loop however many events arrived in it.
  void changed(const std::string& uid);
  void changed_from_any_thread(const std::string& uid);
  void start_keep_alive(int seconds);

 private:
  struct Stream;
  struct Snapshot;
  Snapshot snapshot(const std::string& uid);
  static void on_wrote_chunk(SoupServerMessage*, gpointer);
  static void on_finished(SoupServerMessage*, gpointer);
  static gboolean flush_changes(gpointer);
  static gboolean keep_alive(gpointer);

  void send_snapshot(Stream& s, const Snapshot& snap);
  void write(Stream& s, const std::string& text);
  void close(Stream* s);

  Store& store_;
  StreamHub& hub_;
  GMainContext* context_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Stream>>> by_user_;
  std::unordered_set<std::string> dirty_users_;
  GSource* flush_source_ = nullptr;
  GSource* keep_alive_source_ = nullptr;
};

}  // namespace relay
