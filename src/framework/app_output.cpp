// Output streams toward the page. Each event of a stream carries its stream's
// key, byte count and the page's generation beside the payload; the page
// acknowledges what its listeners have taken (ui/src/platform), and a stream
// with more than kHighWater unacknowledged bytes pauses its producer until it
// is back under kLowWater. A new document starts every count afresh, so that
// nothing stays paused for a page that is gone. The events themselves go
// through the page's queue of events (app_events.cpp).
#include "framework/app_internal.h"

namespace plovrin::framework {

struct App::Flow {
  uint64_t key = 0;
  size_t pending = 0;  // sent and not yet acknowledged; guarded by flows_lock_
  bool paused = false;
  std::function<void()> resume;
};

namespace {

class PageStream final : public OutputStream {
 public:
  PageStream(App& app, std::shared_ptr<App::Flow> flow) : app_(app), flow_(std::move(flow)) {}
  ~PageStream() override { app_.close_flow(flow_->key); }
  bool emit(std::string_view event, const Json& payload, size_t bytes) override {
    return app_.emit_flow(*flow_, event, payload, bytes);
  }

 private:
  App& app_;
  std::shared_ptr<App::Flow> flow_;
};

}  // namespace

std::unique_ptr<OutputStream> App::open_output(std::string, std::function<void()> resume) {
  auto flow = std::make_shared<Flow>();
  flow->resume = std::move(resume);
  std::lock_guard hold(flows_lock_);
  flow->key = ++next_flow_;
  flows_.emplace(flow->key, flow);
  return std::make_unique<PageStream>(*this, std::move(flow));
}

void App::close_flow(uint64_t key) {
  std::lock_guard hold(flows_lock_);
  flows_.erase(key);
}

bool App::emit_flow(Flow& flow, std::string_view event, const Json& payload, size_t bytes) {
  uint64_t generation;
  bool under;
  {
    std::lock_guard hold(flows_lock_);
    generation = generation_;
    flow.pending += bytes;
    if (flow.pending > kHighWater) flow.paused = true;
    under = !flow.paused;
  }
  std::string tail = "," + std::to_string(flow.key) + "," + std::to_string(bytes) + "," +
                     std::to_string(generation);
  emit_event(event, payload, tail);
  return under;
}

void App::acknowledge(const Json& acks) {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard hold(flows_lock_);
    // [generation, key, bytes, key, bytes, ...]
    if (!acks.is_array() || acks.empty() || !acks[0].is_number_unsigned() ||
        acks[0].get<uint64_t>() != generation_)
      return;
    for (size_t i = 1; i + 1 < acks.size(); i += 2) {
      if (!acks[i].is_number_unsigned() || !acks[i + 1].is_number_unsigned()) continue;
      auto it = flows_.find(acks[i].get<uint64_t>());
      if (it == flows_.end()) continue;
      Flow& flow = *it->second;
      flow.pending -= std::min(flow.pending, acks[i + 1].get<size_t>());
      if (flow.paused && flow.pending <= kLowWater) {
        flow.paused = false;
        if (flow.resume) resumes.push_back(flow.resume);
      }
    }
  }
  for (auto& resume : resumes) resume();
}

void App::reset_flows() {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard hold(flows_lock_);
    ++generation_;
    for (auto& [key, flow] : flows_) {
      flow->pending = 0;
      if (flow->paused && flow->resume) resumes.push_back(flow->resume);
      flow->paused = false;
    }
  }
  for (auto& resume : resumes) resume();
}

}  // namespace plovrin::framework
