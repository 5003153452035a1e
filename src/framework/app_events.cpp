// Events toward the page, on the GTK side. They are not run as scripts
// (bridge_script.h). The queue itself, its order, batches and ways out, is
// framework/page_events.h; here are its ways out as GLib objects, each held
// by an owner that lets go of its reference exactly once, and the main loop's
// watch on the queue's wake descriptor.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/random.h>

#include <cstdio>
#include <utility>

#include "framework/app_internal.h"
#include "framework/bridge_script.h"

namespace plovrin::framework {

namespace {

void refuse(WebKitURISchemeRequest* request) {
  auto error = adopt(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// Tells a channel whose document is gone, or that pulls twice, to stop: a
// status, not a failed load, which the channel retries.
void stop(WebKitURISchemeRequest* request) {
  respond(request, adopt(g_bytes_new_static("", 0)).get(), "text/plain", nullptr, 410);
}

// The channel's request on its scheme, answered with a batch's body.
class RequestOutlet final : public Outlet {
 public:
  explicit RequestOutlet(WebKitURISchemeRequest* request) : request_(retain(request)) {}
  void send(std::unique_ptr<std::string> body) override {
    respond(request_.get(), bytes_of(std::move(body)).get(), "application/json", nullptr, 200);
  }
  void stop() override { plovrin::framework::stop(request_.get()); }

 private:
  Ref<WebKitURISchemeRequest> request_;
};

// The reply to the channel's quick message: a small batch in one piece.
class QuickOutlet final : public Outlet {
 public:
  QuickOutlet(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(retain(reply)), js_(retain(js)) {}
  ~QuickOutlet() override {
    if (reply_) finish(nullptr);
  }
  void send(std::unique_ptr<std::string> body) override { finish(body->c_str()); }
  void stop() override { finish(nullptr); }

 private:
  // Answers once; the reply is let go of with the answer.
  void finish(const char* body) {
    const auto reply = std::move(reply_);
    if (body)
      webkit_script_message_reply_return_value(reply.get(),
                                               adopt(jsc_value_new_string(js_.get(), body)).get());
    else
      webkit_script_message_reply_return_error_message(reply.get(), "gone");
  }
  Ref<WebKitScriptMessageReply> reply_;
  Ref<JSCContext> js_;
};

// What a push carries to its answer, through GLib's user data.
struct Push {
  App* app;
  uint64_t document;
};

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

Ref<WebKitUserMessage> events_message(Ref<GBytes> body) {
  // The variant takes a reference of its own to the bytes, and the message
  // one to the variant: each here lets go of its own.
  const auto parameters =
      adopt(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, body.get(), TRUE));
  return adopt(webkit_user_message_new(kEventsMessage, parameters.get()));
}

std::unique_ptr<PageEvents> App::new_page_events() {
  return std::make_unique<PageEvents>([this](std::unique_ptr<std::string> body, uint64_t document) {
    const auto message = events_message(bytes_of(std::move(body)));
    webkit_web_view_send_message_to_page(view(), message.get(), nullptr, &App::on_pushed,
                                         hand_over(std::make_unique<Push>(Push{this, document})));
  });
}

void App::watch_events() {
  events_watch_ = g_unix_fd_add_full(
      G_PRIORITY_DEFAULT,  // a flood of output never starves input and redraws
      events_->wake_fd(), G_IO_IN,
      +[](gint, GIOCondition, gpointer self_ptr) -> gboolean {
        auto* self = static_cast<App*>(self_ptr);
        self->events_->take_wake();
        self->events_->flush();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void App::emit(std::string_view event, const Json& payload) { emit_event(event, payload, {}); }

void App::emit_event(std::string_view event, const Json& payload, std::string_view tail) {
  events_->emit(event, payload, tail);
}

uint64_t App::current_document() { return events_->document(); }

std::string App::reply_place(uint64_t document) { return events_->reply_place(document); }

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
  events_->pull(pull.substr(token_.size() + 1), std::make_unique<RequestOutlet>(request));
}

// The channel's second, quicker way: a message whose reply carries a small
// batch in one piece (a loaded body comes in many 8 KiB parts), so that a
// key's echo is not held up. Everything else goes by the request, whose body
// is freed as soon as it is read.
gboolean App::on_quick_pull(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self_ptr) {
  auto* self = static_cast<App*>(self_ptr);
  const auto text = adopt(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  self->events_->quick_pull(text ? text.get() : "",
                            std::make_unique<QuickOutlet>(reply, jsc_value_get_context(value)));
  return TRUE;
}

void App::on_pushed(GObject* view, GAsyncResult* result, gpointer sent_ptr) {
  const auto sent = take_back<Push>(sent_ptr);
  Ref<GError> error;
  const auto reply = adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  GVariant* taken = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  const bool ok =
      taken && g_variant_is_of_type(taken, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(taken);
  if (!ok && sent->document == sent->app->events_->document()) {
    std::fprintf(stderr, "plovrin: the page did not take a batch of events: %s\n",
                 error ? error->message : "no channel");
  }
  sent->app->events_->pushed(sent->document);
}

void App::reset_events() { events_->reset(); }

}  // namespace plovrin::framework
