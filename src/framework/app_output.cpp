// Output streams toward the page. Each event of a stream carries its stream's
// key, byte count and the page's generation beside the payload; the page
// acknowledges what its listeners have taken (ui/src/platform), and the
// streams' bounds, each and all together, pause their producers
// (framework/flow_control.h). A new document starts every count afresh, so
// that nothing stays paused for a page that is gone. The events themselves go
// through the page's queue of events (app_events.cpp).
#include "framework/app_internal.h"

namespace plovrin::framework {

namespace {

class PageStream final : public OutputStream {
 public:
  PageStream(App& app, FlowControl::Key key) : app_(app), key_(key) {}
  ~PageStream() override { app_.flows().close(key_); }
  bool emit(std::string_view event, const Json& payload, size_t bytes) override {
    return app_.emit_flow(key_, event, payload, bytes);
  }

 private:
  App& app_;
  FlowControl::Key key_;
};

}  // namespace

std::unique_ptr<OutputStream> App::open_output(std::string, std::function<void()> resume) {
  return std::make_unique<PageStream>(*this, flows_.open(std::move(resume)));
}

bool App::emit_flow(FlowControl::Key key, std::string_view event, const Json& payload,
                    size_t bytes) {
  const auto sent = flows_.sent(key, bytes);
  std::string tail = "," + std::to_string(key) + "," + std::to_string(bytes) + "," +
                     std::to_string(sent.generation);
  emit_event(event, payload, tail);
  return sent.under;
}

void App::acknowledge(const Json& acks) {
  // [generation, key, bytes, key, bytes, ...]
  if (!acks.is_array() || acks.empty() || !acks[0].is_number_unsigned()) return;
  const auto generation = acks[0].get<uint64_t>();
  for (size_t i = 1; i + 1 < acks.size(); i += 2) {
    if (!acks[i].is_number_unsigned() || !acks[i + 1].is_number_unsigned()) continue;
    flows_.taken(acks[i].get<uint64_t>(), acks[i + 1].get<size_t>(), generation);
  }
}

void App::reset_flows() { flows_.reset(); }

}  // namespace plovrin::framework
