// Event delivery to the client's handlers: handlers run on several threads at once (no lock of
// the engine is held around a call), registration and removal are safe while deliveries run on
// other threads, and a handler may register or remove handlers from inside its own call.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "download_engine/DownloadGlobalData.h"
#include "tests/support/WaitFor.h"

namespace hfq {
namespace {

using kpstest::waitFor;

constexpr std::uint32_t kEvent = 2;
constexpr int kDeliveryThreads = 8;

// A handler whose call runs the given function.
class FunctionIntercept : public IDleIntercept {
 public:
  explicit FunctionIntercept(std::function<std::int32_t()> body) : body_(std::move(body)) {}
  std::int32_t onEvent(std::uint32_t, void*, std::int32_t) override {
    ++calls;
    return body_();
  }
  std::atomic<int> calls{0};

 private:
  std::function<std::int32_t()> body_;
};

std::int32_t deliver(DownloadGlobalData& global) {
  int payload = 0;
  return global.notifyIntercepts(kEvent, &payload, sizeof payload);
}

TEST(InterceptDeliveryTest, HandlersOfSeveralThreadsRunAtOnce) {
  DownloadGlobalData global;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
  std::atomic<bool> release{false};
  FunctionIntercept handler([&] {
    const int now = ++inside;
    int seen = mostInside.load();
    while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
    }
    // Every thread stays in its call until all of them are inside together: with one lock
    // around the calls this never happens and only the deadline ends the wait.
    waitFor([&] { return release.load(); });
    --inside;
    return kInterceptAccepted;
  });
  ASSERT_TRUE(global.addDLEIntercept(kEvent, &handler));
  std::vector<std::thread> threads;
  for (int i = 0; i < kDeliveryThreads; ++i) threads.emplace_back([&] { deliver(global); });
  const bool allInside = waitFor([&] { return inside.load() == kDeliveryThreads; });
  release.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(allInside) << "at most " << mostInside.load() << " calls ran at once";
  EXPECT_EQ(handler.calls.load(), kDeliveryThreads);
}

TEST(InterceptDeliveryTest, NoCallBeginsOrRunsAfterRemovalReturns) {
  // Deliveries never stop while handlers come and go; a handler is destroyed as soon as its
  // removal returns (the address sanitizer sees any later call), and a call that begins after
  // the return is counted as a fault.
  DownloadGlobalData global;
  std::atomic<bool> stop{false};
  std::atomic<int> lateCalls{0};
  FunctionIntercept steady([] { return kInterceptAccepted; });
  ASSERT_TRUE(global.addDLEIntercept(kEvent, &steady));
  std::vector<std::thread> threads;
  for (int i = 0; i < kDeliveryThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) deliver(global);
    });
  }
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    auto handler = std::make_unique<FunctionIntercept>([removed, &lateCalls] {
      if (removed->load()) ++lateCalls;
      std::this_thread::yield();
      if (removed->load()) ++lateCalls;
      return kInterceptAccepted;
    });
    ASSERT_TRUE(global.addDLEIntercept(kEvent, handler.get()));
    waitFor([&] { return handler->calls.load() > 0; });
    ASSERT_TRUE(global.removeDLEIntercept(kEvent, handler.get()));
    removed->store(true);
    handler.reset();
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_GT(steady.calls.load(), 0);
  EXPECT_TRUE(global.removeDLEIntercept(kEvent, &steady));
  EXPECT_FALSE(global.removeDLEIntercept(kEvent, &steady));
}

TEST(InterceptDeliveryTest, HandlersRegisterAndRemoveFromInsideTheirCall) {
  DownloadGlobalData global;
  FunctionIntercept added([] { return kInterceptAccepted; });
  FunctionIntercept later([] { return kInterceptAccepted; });
  bool addedOnce = false;
  // The first handler registers another and removes the one after it in the same delivery; a
  // lock held around the calls would deadlock here.
  FunctionIntercept first([&] {
    if (!addedOnce) {
      addedOnce = true;
      EXPECT_TRUE(global.addDLEIntercept(kEvent, &added));
      EXPECT_TRUE(global.removeDLEIntercept(kEvent, &later));
    }
    return kInterceptAccepted;
  });
  FunctionIntercept* self = nullptr;
  FunctionIntercept selfRemoving([&] {
    EXPECT_TRUE(global.removeDLEIntercept(kEvent, self));
    return kInterceptAccepted;
  });
  self = &selfRemoving;
  ASSERT_TRUE(global.addDLEIntercept(kEvent, &first));
  ASSERT_TRUE(global.addDLEIntercept(kEvent, &selfRemoving));
  ASSERT_TRUE(global.addDLEIntercept(kEvent, &later));

  EXPECT_EQ(deliver(global), kInterceptAccepted);
  // The removed handler was not called although the delivery's snapshot held it; the one added
  // takes part only from the next delivery on.
  EXPECT_EQ(later.calls.load(), 0);
  EXPECT_EQ(added.calls.load(), 0);
  EXPECT_EQ(selfRemoving.calls.load(), 1);

  EXPECT_EQ(deliver(global), kInterceptAccepted);
  EXPECT_EQ(first.calls.load(), 2);
  EXPECT_EQ(selfRemoving.calls.load(), 1);
  EXPECT_EQ(later.calls.load(), 0);
  EXPECT_EQ(added.calls.load(), 1);
}

TEST(InterceptDeliveryTest, RefusalStillStopsTheDeliveryInRegistrationOrder) {
  DownloadGlobalData global;
  std::vector<int> order;
  FunctionIntercept one([&] {
    order.push_back(1);
    return kInterceptAccepted;
  });
  FunctionIntercept refusing([&] {
    order.push_back(2);
    return kInterceptStopDelivery;
  });
  FunctionIntercept never([&] {
    order.push_back(3);
    return kInterceptAccepted;
  });
  for (IDleIntercept* handler : std::vector<IDleIntercept*>{&one, &refusing, &never}) {
    ASSERT_TRUE(global.addDLEIntercept(kEvent, handler));
  }
  EXPECT_EQ(deliver(global), kInterceptStopDelivery);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(global.removeDLEIntercept(kEvent + 1, &one));
  EXPECT_EQ(global.notifyIntercepts(kEvent + 1, nullptr, 0), kInterceptAccepted);
}

}  // namespace
}  // namespace hfq
