/*
 * Tests the bounded channel: delivery order, the end of the stream once every sender is gone, a
 * full channel blocking its sender, stop tokens on sends and pops, closing or dropping the
 * receiver, and the ready callback. Blocking cases run the send or pop on a std::async thread.
 * Before acting, they poll the channel's waiting-sender count with eventually(), so each test
 * waits until the other thread is really blocked rather than sleeping a fixed time.
 */
#include "velor_router/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

using velor_router::channel::bounded;
using velor_router::channel::PopResult;
using velor_router::channel::Receiver;
using velor_router::channel::Sender;
using velor_router::channel::SendResult;
using namespace std::chrono_literals;

// Polls `done` until it holds; false after a long grace period (a hang, not a slow machine).
template <class F>
bool eventually(F done) {
  // Twenty seconds is far longer than any healthy wait, and the 1 ms sleep keeps the poll from
  // spinning.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A deadline for pop_until that only a stalled channel reaches.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + 20s; }

// The receiver's items in order until the end (or a stall).
std::vector<int> drain(Receiver<int>& rx) {
  std::vector<int> out;
  int v = 0;
  while (rx.pop_until(v, soon()) == PopResult::item) out.push_back(v);
  return out;
}

// A sender on its own thread that fills the channel and then blocks on one more item.
struct BlockedSend {
  // The sender is moved into the async task, which sends 99. The std::async future's destructor
  // waits for the task, so a send that never returns hangs the test at scope end.
  explicit BlockedSend(Sender<int> tx, std::stop_token stop = {})
      : result(std::async(std::launch::async, [tx = std::move(tx), stop]() mutable {
          return tx.send(99, stop);
        })) {}
  std::future<SendResult> result;
};

// Sends 0 to capacity-1, and each send must go through at once. It takes its sender by value, so
// the caller's own sender stays alive alongside the returned one.
Sender<int> full(size_t capacity, Sender<int> tx) {
  for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(tx.send(static_cast<int>(i)), SendResult::sent);
  return tx;
}

TEST(BoundedChannel, DeliversInOrderAndEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = bounded<int>(4);
  {
    // A second sender; its going away leaves the stream open because tx still lives.
    Sender<int> copy = tx;
    EXPECT_EQ(tx.send(1), SendResult::sent);
    EXPECT_EQ(copy.send(2), SendResult::sent);
  }
  int v = 0;
  EXPECT_EQ(rx.try_pop(v), PopResult::item);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(tx.send(3), SendResult::sent);
  { Sender<int> gone = std::move(tx); }
  // Queued items outlive the sending side.
  EXPECT_EQ(drain(rx), (std::vector<int>{2, 3}));
  // The stream ends only once the queue is empty and no sender remains, and both the non-blocking
  // and the blocking pop report it.
  EXPECT_EQ(rx.try_pop(v), PopResult::ended);
  EXPECT_EQ(rx.pop(v), PopResult::ended);
}

TEST(BoundedChannel, EmptyWhileSendersLive) {
  auto [tx, rx] = bounded<int>(2);
  int v = 0;
  EXPECT_EQ(rx.try_pop(v), PopResult::empty);
  EXPECT_EQ(rx.pop_until(v, std::chrono::steady_clock::now() + 1ms), PopResult::empty);
  std::stop_source stop;
  stop.request_stop();
  // With a token already stopped, the blocking pop returns empty at once while senders live.
  EXPECT_EQ(rx.pop(v, stop.get_token()), PopResult::empty);
}

TEST(BoundedChannel, FullChannelBlocksTheSendUntilAnItemIsTaken) {
  auto [tx, rx] = bounded<int>(32);
  BlockedSend blocked(full(32, tx));
  // Waiting until the channel counts the blocked sender ensures that the pop below is what
  // releases it.
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  EXPECT_EQ(rx.size(), 32u);
  int v = -1;
  ASSERT_EQ(rx.try_pop(v), PopResult::item);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(blocked.result.get(), SendResult::sent);
  // The freed slot is refilled by the blocked 99, so the size is back at capacity.
  EXPECT_EQ(rx.size(), 32u);
}

TEST(BoundedChannel, BlockedSendGivesUpOnStop) {
  auto [tx, rx] = bounded<int>(2);
  std::stop_source stop;
  BlockedSend blocked(full(2, tx), stop.get_token());
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  stop.request_stop();
  EXPECT_EQ(blocked.result.get(), SendResult::stopped);
  // A sender that gave up no longer counts as waiting.
  EXPECT_EQ(rx.waiting_senders(), 0u);
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<int>{0, 1}));  // the stopped item was not queued
}

TEST(BoundedChannel, StopDoesNotRefuseASendThatHasRoom) {
  auto [tx, rx] = bounded<int>(2);
  std::stop_source stop;
  stop.request_stop();
  // Stop only matters for a send that would block; when there is room, the item is queued.
  EXPECT_EQ(tx.send(7, stop.get_token()), SendResult::sent);
  EXPECT_EQ(rx.size(), 1u);
}

TEST(BoundedChannel, CloseFailsTheBlockedSendAndEveryLaterOne) {
  auto [tx, rx] = bounded<int>(2);
  BlockedSend blocked(full(2, tx));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  rx.close();
  EXPECT_EQ(blocked.result.get(), SendResult::closed);
  EXPECT_EQ(tx.send(5), SendResult::closed);
  // Closing drops the queue; the pops then wait for the sending side to let go.
  int v = 0;
  // The result is empty, not ended: tx still lives, even though close emptied the queue.
  EXPECT_EQ(rx.try_pop(v), PopResult::empty);
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.try_pop(v), PopResult::ended);
}

TEST(BoundedChannel, ReceiverGoneFailsSends) {
  auto [tx, rx] = bounded<int>(2);
  BlockedSend blocked(full(2, tx));
  ASSERT_TRUE(eventually([&] { return rx.waiting_senders() == 1; }));
  { Receiver<int> gone = std::move(rx); }
  EXPECT_EQ(blocked.result.get(), SendResult::closed);
  EXPECT_EQ(tx.send(5), SendResult::closed);
}

TEST(BoundedChannel, ClosingDropsTheQueuedItemsAtOnce) {
  auto [tx, rx] = bounded<std::shared_ptr<int>>(4);
  auto item = std::make_shared<int>(1);
  std::weak_ptr<int> watch = item;
  EXPECT_EQ(tx.send(std::move(item)), SendResult::sent);
  rx.close();
  // The queued shared_ptr is released inside close(), not later when the receiver is destroyed.
  EXPECT_TRUE(watch.expired());
}

TEST(BoundedChannel, PopWakesForAnItemFromAnotherThread) {
  auto [tx, rx] = bounded<int>(1);
  // The pop starts on an empty channel with live senders, so it must block until the send arrives.
  auto popped = std::async(std::launch::async, [&rx = rx] {
    int v = 0;
    const PopResult r = rx.pop(v);
    return r == PopResult::item ? v : -1;
  });
  EXPECT_EQ(tx.send(42), SendResult::sent);
  EXPECT_EQ(popped.get(), 42);
}

TEST(BoundedChannel, PopWakesOnStopAndOnTheEnd) {
  auto [tx, rx] = bounded<int>(1);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&rx = rx, token = stop.get_token()] {
    int v = 0;
    return rx.pop(v, token);
  });
  stop.request_stop();
  // A stop wakes the blocked pop with empty, while dropping the last sender wakes the next pop
  // with ended.
  EXPECT_EQ(stopped.get(), PopResult::empty);

  auto ended = std::async(std::launch::async, [&rx = rx] {
    int v = 0;
    return rx.pop(v);
  });
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(ended.get(), PopResult::ended);
}

TEST(BoundedChannel, ReadyCallbackRunsForEveryItemAndTheEnd) {
  auto [tx, rx] = bounded<int>(4);
  std::atomic<int> calls{0};
  rx.set_on_ready([&] { ++calls; });
  EXPECT_EQ(tx.send(1), SendResult::sent);
  EXPECT_EQ(tx.send(2), SendResult::sent);
  EXPECT_EQ(calls.load(), 2);
  { Sender<int> copy = tx; }  // a copy going away ends nothing
  EXPECT_EQ(calls.load(), 2);
  { Sender<int> gone = std::move(tx); }
  // Dropping the last sender fires the callback once more, for the end of the stream.
  EXPECT_EQ(calls.load(), 3);
  // Cleared before calls goes out of scope: rx is declared first and so outlives calls, which the
  // callback captures by reference.
  rx.set_on_ready({});
}

}  // namespace
