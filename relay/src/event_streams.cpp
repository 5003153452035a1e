#include "event_streams.h"

#include <nlohmann/json.hpp>

#include "relay.h"
#include "store.h"
#include "stream_hub.h"

namespace relay {

struct EventStreams::Stream {
  EventStreams* owner;
  std::string uid;
  SoupServerMessage* msg;  // one reference held while the stream is open
  gulong wrote_handler = 0, finished_handler = 0;
  // Chunks handed to libsoup and not yet on the wire. While any are, a change
  // only marks the stream dirty: a slow reader gets the latest snapshot once
  // it catches up instead of an ever-growing queue of stale ones.
  int pending = 0;
  bool dirty = false;
  // The ids of the last snapshot sent. A change announced after the stream
  // opened may be one its first snapshot holds already: that one is not sent
  // again.
  std::string sent_ids{};
  bool opened = false;  // its first snapshot was sent
};

namespace {

constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

}  // namespace

// One SSE message (stored payloads are already compact JSON, so they are
// spliced in as they are) and the ids it lists, which tell it apart: stored
// events never change.
struct EventStreams::Snapshot {
  std::string text;
  std::string ids;
};

EventStreams::Snapshot EventStreams::snapshot(const std::string& uid) {
  auto events = store_.newest_events(uid, kSnapshotSize);
  if (!events) {
    g_warning("event snapshot failed: %s", events.error().c_str());
    return {};
  }
  Snapshot snap;
  std::string& out = snap.text;
  out = "event: snapshot\ndata: {\"events\":[";
  bool first = true;
  for (const auto& e : *events) {
    if (!first) out += ',';
    first = false;
    snap.ids += e.id + '\n';
    out += "{\"id\":" + nlohmann::json(e.id).dump() + ",\"event\":" +
           nlohmann::json(e.event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ",\"payload\":" + e.payload_json + ",\"receivedAt\":" + std::to_string(e.received_at) +
           "}";
  }
  out += "]}\n\n";
  return snap;
}

EventStreams::EventStreams(Store& store, StreamHub& hub, GMainContext* context)
    : store_(store), hub_(hub), context_(context) {}

EventStreams::~EventStreams() {
  for (GSource* source : {flush_source_, keep_alive_source_}) {
    if (!source) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  for (auto& [uid, list] : by_user_) {
    for (auto& s : list) {
      hub_.remove(uid, this);
      g_signal_handler_disconnect(s->msg, s->wrote_handler);
      g_signal_handler_disconnect(s->msg, s->finished_handler);
      g_object_unref(s->msg);
    }
  }
}

void EventStreams::open(const std::string& uid, SoupServerMessage* msg) {
  auto stream = std::make_unique<Stream>(Stream{this, uid, msg});
  Stream* s = stream.get();
  g_object_ref(msg);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
  soup_message_headers_replace(headers, "Content-Type", "text/event-stream; charset=utf-8");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  // Reverse proxies must pass each message on at once.
  soup_message_headers_replace(headers, "X-Accel-Buffering", "no");
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  s->wrote_handler = g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), s);
  s->finished_handler = g_signal_connect(msg, "finished", G_CALLBACK(on_finished), s);
  by_user_[uid].push_back(std::move(stream));
  hub_.add(uid, this);
  send_snapshot(*s, snapshot(uid));
}

void EventStreams::changed(const std::string& uid) {
  if (by_user_.find(uid) == by_user_.end()) return;
  dirty_users_.insert(uid);
  if (flush_source_) return;
  flush_source_ = g_idle_source_new();
  g_source_set_priority(flush_source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(flush_source_, flush_changes, this, nullptr);
  g_source_attach(flush_source_, context_);
}

void EventStreams::changed_from_any_thread(const std::string& uid) {
  struct Call {
    EventStreams* self;
    std::string uid;
  };
  g_main_context_invoke_full(
      context_, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<Call*>(data);
        call->self->changed(call->uid);
        return G_SOURCE_REMOVE;
      },
      new Call{this, uid}, [](gpointer data) { delete static_cast<Call*>(data); });
}

void EventStreams::start_keep_alive(int seconds) {
  keep_alive_source_ = g_timeout_source_new_seconds(static_cast<guint>(seconds));
  g_source_set_callback(keep_alive_source_, keep_alive, this, nullptr);
  g_source_attach(keep_alive_source_, context_);
}

gboolean EventStreams::flush_changes(gpointer data) {
  auto* self = static_cast<EventStreams*>(data);
  g_source_unref(self->flush_source_);
  self->flush_source_ = nullptr;
  auto users = std::move(self->dirty_users_);
  self->dirty_users_.clear();
  for (const auto& uid : users) {
    auto it = self->by_user_.find(uid);
    if (it == self->by_user_.end()) continue;
    Snapshot snap = self->snapshot(uid);
    for (auto& s : it->second) {
      if (s->pending > 0)
        s->dirty = true;
      else
        self->send_snapshot(*s, snap);
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean EventStreams::keep_alive(gpointer data) {
  auto* self = static_cast<EventStreams*>(data);
  for (auto& [uid, list] : self->by_user_)
    for (auto& s : list)
      if (s->pending == 0) self->write(*s, std::string(kKeepAlive));
  return G_SOURCE_CONTINUE;
}

void EventStreams::send_snapshot(Stream& s, const Snapshot& snap) {
  s.dirty = false;
  // The first one always goes out, also when it lists no event.
  if (snap.text.empty() || (s.opened && snap.ids == s.sent_ids)) return;
  s.opened = true;
  s.sent_ids = snap.ids;
  write(s, snap.text);
}

void EventStreams::write(Stream& s, const std::string& text) {
  ++s.pending;
  soup_message_body_append(soup_server_message_get_response_body(s.msg), SOUP_MEMORY_COPY,
                           text.data(), text.size());
  soup_server_message_unpause(s.msg);
}

void EventStreams::on_wrote_chunk(SoupServerMessage*, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  if (s->pending > 0) --s->pending;
  if (s->pending == 0 && s->dirty) s->owner->send_snapshot(*s, s->owner->snapshot(s->uid));
}

void EventStreams::on_finished(SoupServerMessage*, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  s->owner->close(s);
}

void EventStreams::close(Stream* s) {
  auto it = by_user_.find(s->uid);
  if (it == by_user_.end()) return;
  auto& list = it->second;
  for (auto p = list.begin(); p != list.end(); ++p) {
    if (p->get() != s) continue;
    g_signal_handler_disconnect(s->msg, s->wrote_handler);
    g_signal_handler_disconnect(s->msg, s->finished_handler);
    g_object_unref(s->msg);
    hub_.remove(s->uid, this);
    list.erase(p);
    break;
  }
  if (list.empty()) by_user_.erase(it);
}

}  // namespace relay
