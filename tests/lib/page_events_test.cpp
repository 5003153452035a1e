// The queue of events toward the page, without a display: order, batches and
// the ways out (framework/page_events.h).
#include "framework/page_events.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <vector>

namespace plovrin::framework {
namespace {

// What reached each way out, in order.
struct Log {
  std::vector<std::string> sent;
  int stopped = 0;
};

class FakeOutlet final : public Outlet {
 public:
  FakeOutlet(Log& log, std::string name) : log_(log), name_(std::move(name)) {}
  void send(std::unique_ptr<std::string> body) override {
    log_.sent.push_back(name_ + ":" + *body);
  }
  void stop() override { ++log_.stopped; }

 private:
  Log& log_;
  std::string name_;
};

struct Queue {
  Log log;
  std::vector<std::pair<std::string, uint64_t>> pushes;
  PageEvents::Clock::time_point now{};
  PageEvents events{[this](std::unique_ptr<std::string> body, uint64_t document) {
                      pushes.emplace_back(*body, document);
                    },
                    [this] { return now; }};
  std::unique_ptr<Outlet> request() { return std::make_unique<FakeOutlet>(log, "request"); }
  std::unique_ptr<Outlet> quick() { return std::make_unique<FakeOutlet>(log, "quick"); }
  bool woken() {
    pollfd p{events.wake_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
};

TEST(PageEventsTest, EventsAndRepliesShareOneOrderPerDocument) {
  Queue q;
  q.events.reset();                   // the first document
  q.events.pull("new", q.request());  // learns its number at once
  ASSERT_EQ(q.log.sent.size(), 1u);
  EXPECT_EQ(q.log.sent[0], "request:[]\n1");

  q.events.emit("a", Json{{"n", 1}});
  EXPECT_EQ(q.events.reply_place(1), "2");
  q.events.emit("b", Json("x"), ",7,3,1");  // a stream's tail after the payload
  EXPECT_EQ(q.events.reply_place(0), "") << "a reply of a document that is gone takes no place";
  q.events.pull("1", q.request());
  ASSERT_EQ(q.log.sent.size(), 2u);
  EXPECT_EQ(q.log.sent[1], R"(request:[[1,"a",{"n":1}],[3,"b","x",7,3,1]])"
                           "\n1");

  // A request of an old document is stopped; a new document starts afresh.
  q.events.emit("c", Json(nullptr));
  q.events.reset();
  q.events.pull("1", q.request());
  EXPECT_EQ(q.log.stopped, 1);
  q.events.pull("new", q.request());
  EXPECT_EQ(q.log.sent.back(), "request:[]\n2") << "the old document's events are dropped";
}

TEST(PageEventsTest, AHeldRequestWakesTheLoopAndLargeOutputGoesInBatches) {
  Queue q;
  q.events.reset();
  q.events.emit("early", Json(1));
  EXPECT_FALSE(q.woken()) << "nobody waits for events yet";
  q.events.pull("new", q.request());
  q.events.pull("1", q.request());  // held: nothing queued
  EXPECT_EQ(q.log.sent.size(), 1u);
  const std::string big(300 << 10, 'x');
  for (int i = 0; i < 8; ++i) q.events.emit("out", Json(big));
  EXPECT_TRUE(q.woken());
  q.events.take_wake();
  EXPECT_FALSE(q.woken());
  q.events.flush();
  ASSERT_EQ(q.log.sent.size(), 2u);
  // About kEventBatch each: the first batch stops just past it.
  EXPECT_GT(q.log.sent[1].size(), PageEvents::kEventBatch);
  EXPECT_LT(q.log.sent[1].size(), PageEvents::kEventBatch + big.size() + 100);
  q.events.flush();  // no request held: nothing leaves
  EXPECT_EQ(q.log.sent.size(), 2u);
}

TEST(PageEventsTest, SmallBatchesTakeTheQuickWayWithinItsBudget) {
  Queue q;
  q.events.reset();
  q.events.pull("new", q.request());
  q.events.pull("1", q.request());
  const std::string key(3000, 'k');
  // Budget 8 KiB: two batches of about 3 KiB go the quick way, the third
  // finds the budget spent and goes by the request.
  for (int i = 0; i < 2; ++i) {
    q.events.quick_pull("1", q.quick());
    q.events.emit("echo", Json(key));
    q.events.flush();
    EXPECT_EQ(q.log.sent.back().rfind("quick:", 0), 0u) << i;
  }
  q.events.quick_pull("1", q.quick());
  q.events.emit("echo", Json(key));
  q.events.flush();
  EXPECT_EQ(q.log.sent.back().rfind("request:", 0), 0u);
  // A second later the budget has refilled.
  q.now += std::chrono::seconds(1);
  q.events.emit("echo", Json(key));
  q.events.flush();
  EXPECT_EQ(q.log.sent.back().rfind("quick:", 0), 0u);
  // A batch larger than the budget's cap never goes the quick way.
  q.now += std::chrono::seconds(10);
  q.events.quick_pull("1", q.quick());
  q.events.pull("1", q.request());
  q.events.emit("out", Json(std::string(PageEvents::kQuickBatch + 1, 'o')));
  q.events.flush();
  EXPECT_EQ(q.log.sent.back().rfind("request:", 0), 0u);
}

TEST(PageEventsTest, PushesStayWithinTheirNumberInFlight) {
  Queue q;
  q.events.reset();
  q.events.pull("push", q.request());  // the extension takes the rest
  ASSERT_EQ(q.log.sent.size(), 1u);
  const std::string big(600 << 10, 'x');
  for (int i = 0; i < 8; ++i) q.events.emit("out", Json(big));  // four batches
  q.events.flush();
  ASSERT_EQ(q.pushes.size(), size_t(PageEvents::kPushesInFlight));
  q.events.flush();
  EXPECT_EQ(q.pushes.size(), size_t(PageEvents::kPushesInFlight)) << "none is answered yet";
  q.events.pushed(1);
  EXPECT_EQ(q.pushes.size(), 3u);
  EXPECT_EQ(q.pushes[2].second, 1u);
  EXPECT_EQ(q.pushes[2].first.substr(q.pushes[2].first.size() - 2), "\n1");
  // An answer for a document that is gone frees nothing of the new one.
  q.events.reset();
  q.events.pull("push", q.request());
  for (int i = 0; i < 8; ++i) q.events.emit("out", Json(big));
  q.events.flush();
  const size_t now = q.pushes.size();
  q.events.pushed(1);
  q.events.flush();
  EXPECT_EQ(q.pushes.size(), now);
}

}  // namespace
}  // namespace plovrin::framework
