// Events toward the page. They are not run as scripts (bridge_script.h).
// Every event is written at once into the queue as a JSON array element with
// its place in the document's sequence, and leaves in batches of at most about
// kEventBatch: each one message to the web process extension, a few in flight
// at once, or, without the extension, the answer to the channel's one
// outstanding request, held here until there is something to send. What the
// page has not taken yet stays in the queue, bounded per stream by the flow
// control of app_output.cpp.
#include <libsoup/soup.h>
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "framework/app_internal.h"
#include "framework/bridge_script.h"

namespace plovrin::framework {

namespace {

void refuse(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Tells a channel whose document is gone, or that pulls twice, to stop: a
// status, not a failed load, which the channel retries.
void stop(WebKitURISchemeRequest* request) {
  GBytes* empty = g_bytes_new_static("", 0);
  respond(request, empty, "text/plain", nullptr, 410);
  g_bytes_unref(empty);
}

// A batch as it leaves: the events' array, closed, then its document's number.
std::string* sealed(std::string&& events, const std::string& document) {
  auto* body = new std::string(std::move(events));
  *body += "]\n";
  *body += document;
  return body;
}

// Bytes that own the body they show, and free it with them.
GBytes* owning_bytes(std::string* body) {
  return g_bytes_new_with_free_func(
      body->data(), body->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
}

}  // namespace

std::string App::new_token() {
  unsigned char bytes[16] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::perror("getrandom");
    std::abort();  // without a secret the page's events would be anyone's
  }
  std::string token;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    token += hex;
  }
  return token;
}

void App::emit(std::string_view event, const Json& payload) { emit_event(event, payload, {}); }

void App::emit_event(std::string_view event, const Json& payload, std::string_view tail) {
  std::lock_guard hold(events_lock_);
  if (event_chunks_.empty() || event_chunks_.back().size() >= kEventBatch) {
    event_chunks_.emplace_back();
    event_chunks_.back().reserve(kEventBatch + (size_t{64} << 10));  // one block per response
    event_chunks_.back() += '[';
  } else {
    event_chunks_.back() += ',';
  }
  // JSON straight into the queue: no copy of a payload per event.
  std::string& out = event_chunks_.back();
  out += '[';
  out += std::to_string(++sequence_);
  out += ',';
  wire::append_string(out, event);
  out += ',';
  wire::append(out, payload);
  out += tail;
  out += ']';
  const bool ready = pushing_ ? pushes_in_flight_ < kPushesInFlight : held_ || quick_.reply;
  if (ready && !flush_scheduled_) {
    flush_scheduled_ = true;
    // Default priority: a flood of output never starves input and redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, &App::flush_idle, this, nullptr);
  }
}

uint64_t App::current_document() {
  std::lock_guard hold(events_lock_);
  return document_;
}

std::string App::reply_place(uint64_t document) {
  std::lock_guard hold(events_lock_);
  // A reply for a document that is gone takes no place in the new one's order.
  return document == document_ ? std::to_string(++sequence_) : std::string();
}

void App::on_pull(WebKitURISchemeRequest* request) {
  // "<token> <document>", the document "new" on the channel's first request,
  // or "push" when the extension takes the rest.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, kPullHeader) : nullptr;
  std::string_view pull = value ? value : "";
  if (pull.size() <= token_.size() || pull.substr(0, token_.size()) != token_ ||
      pull[token_.size()] != ' ') {
    refuse(request);
    return;
  }
  std::string_view document = pull.substr(token_.size() + 1);
  const bool push = document == "push";
  const bool first = push || document == "new";
  WebKitURISchemeRequest* replaced;
  {
    std::lock_guard hold(events_lock_);
    if (!first && document != std::to_string(document_)) {
      stop(request);  // a document that is gone
      return;
    }
    replaced = std::exchange(held_, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    if (push) pushing_ = true;
  }
  if (replaced) {
    stop(replaced);
    g_object_unref(replaced);
  }
  // The first request learns the document's number at once.
  flush_events(first);
  if (push) flush_events(false);
}

// The channel's second, quicker way: a message whose reply carries a small
// batch in one piece (a loaded body comes in many 8 KiB parts), so that a
// key's echo is not held up. Everything else goes by the request, whose body
// is freed as soon as it is read.
gboolean App::on_quick_pull(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string document = text ? text : "";
  g_free(text);
  QuickPull replaced;
  {
    std::lock_guard hold(self->events_lock_);
    if (document != std::to_string(self->document_)) {
      webkit_script_message_reply_return_error_message(reply, "gone");
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    replaced = std::exchange(self->quick_,
                             {reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  }
  if (replaced.reply) replaced.finish(nullptr);
  self->flush_events(false);
  return TRUE;
}

void App::QuickPull::finish(const char* body) {
  if (body) {
    JSCValue* value = jsc_value_new_string(js, body);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, "gone");
  }
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
  reply = nullptr;
  js = nullptr;
}

gboolean App::flush_idle(gpointer self) {
  static_cast<App*>(self)->flush_events(false);
  return G_SOURCE_REMOVE;
}

void App::flush_events(bool even_empty) {
  std::unique_lock hold(events_lock_);
  flush_scheduled_ = false;
  if (pushing_ && !held_) return push_events(hold);
  // The quick way only within its budget: the web process keeps such replies
  // longer, so a flood goes by the request.
  const auto now = std::chrono::steady_clock::now();
  const double refill = std::chrono::duration<double>(now - quick_refilled_).count() * kQuickRate;
  quick_refilled_ = now;
  quick_budget_ = std::min(double(kQuickBatch), quick_budget_ + refill);
  const size_t front = event_chunks_.empty() ? 0 : event_chunks_.front().size();
  const bool quick = quick_.reply && front > 0 && double(front) <= quick_budget_ && !even_empty;
  if (quick) quick_budget_ -= double(front);
  if (!quick && (!held_ || (event_chunks_.empty() && !even_empty))) return;
  std::string events = "[";
  if (!event_chunks_.empty()) {
    events.swap(event_chunks_.front());
    event_chunks_.pop_front();
  }
  std::string* body = sealed(std::move(events), std::to_string(document_));
  if (quick) {
    QuickPull pull = std::exchange(quick_, {});
    hold.unlock();
    pull.finish(body->c_str());
    delete body;
    return;
  }
  WebKitURISchemeRequest* request = std::exchange(held_, nullptr);
  hold.unlock();
  GBytes* bytes = owning_bytes(body);
  respond(request, bytes, "application/json", nullptr, 200);
  g_bytes_unref(bytes);
  g_object_unref(request);
}

namespace {

struct Push {
  App* app;
  uint64_t document;
};

}  // namespace

void App::push_events(std::unique_lock<std::mutex>& hold) {
  std::vector<GBytes*> batches;
  const std::string document = std::to_string(document_);
  while (pushes_in_flight_ < kPushesInFlight && !event_chunks_.empty()) {
    batches.push_back(owning_bytes(sealed(std::move(event_chunks_.front()), document)));
    event_chunks_.pop_front();
    ++pushes_in_flight_;
  }
  const uint64_t of = document_;
  hold.unlock();
  for (GBytes* bytes : batches) {
    GVariant* parameters = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
    g_bytes_unref(bytes);
    webkit_web_view_send_message_to_page(view_, webkit_user_message_new(kEventsMessage, parameters),
                                         nullptr, &App::on_pushed, new Push{this, of});
  }
}

void App::on_pushed(GObject* view, GAsyncResult* result, gpointer sent_ptr) {
  const Push sent = *static_cast<Push*>(sent_ptr);
  delete static_cast<Push*>(sent_ptr);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
  GVariant* taken = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  const bool ok =
      taken && g_variant_is_of_type(taken, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(taken);
  if (reply) g_object_unref(reply);
  App* self = sent.app;
  {
    std::lock_guard hold(self->events_lock_);
    if (sent.document != self->document_) {  // that document is gone, and its batches with it
      g_clear_error(&error);
      return;
    }
    --self->pushes_in_flight_;
  }
  if (!ok) {
    std::fprintf(stderr, "plovrin: the page did not take a batch of events: %s\n",
                 error ? error->message : "no channel");
  }
  g_clear_error(&error);
  self->flush_events(false);
}

void App::reset_events() {
  WebKitURISchemeRequest* request;
  QuickPull quick;
  {
    std::lock_guard hold(events_lock_);
    ++document_;
    sequence_ = 0;
    event_chunks_.clear();  // the old document's; the new one starts afresh
    request = std::exchange(held_, nullptr);
    quick = std::exchange(quick_, {});
    pushing_ = false;
    pushes_in_flight_ = 0;
  }
  if (request) {
    stop(request);
    g_object_unref(request);
  }
  if (quick.reply) quick.finish(nullptr);
}

}  // namespace plovrin::framework
