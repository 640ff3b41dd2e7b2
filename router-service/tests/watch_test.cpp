/*
 * Tests a watch cell. channel(v) returns a Sender and a Receiver that share one value and a
 * version counter, which starts at 0 and goes up by one on each send or modify. A receiver keeps
 * the version it last saw: waits and mark_seen move it forward, but get() does not. A wait reports
 * changed, timed_out or closed, and the cell closes once every Sender copy is gone. The Wakeup
 * tests cover one waiter being notified by several cells.
 */
#include "velor_router/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using velor_router::watch::channel;
using velor_router::watch::Receiver;
using velor_router::watch::Sender;
using velor_router::watch::Wait;
using velor_router::watch::Wakeup;

// Long enough for a blocked thread to be woken on a loaded machine; only reached when a test fails.
constexpr auto kLong = 10s;

TEST(WatchCell, StartsUnchangedWithItsInitialValue) {
  auto [tx, rx] = channel(7);
  EXPECT_EQ(rx.get(), 7);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.seen_version(), 0u);
  // A zero timeout returns at once, with nothing unseen.
  EXPECT_EQ(rx.changed_for(0ms), Wait::timed_out);
}

TEST(WatchCell, SeveralWritesBetweenWaitsAreOneChange) {
  auto [tx, rx] = channel(0);
  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.changed_for(0ms), Wait::changed);
  EXPECT_EQ(rx.get(), 3);
  // Three writes move the version to 3, and the single wait catches up to all of them at once.
  EXPECT_EQ(rx.seen_version(), 3u);
  EXPECT_EQ(rx.changed_for(0ms), Wait::timed_out);
}

TEST(WatchCell, ReadingMarksNothingSeen) {
  auto [tx, rx] = channel(0);
  tx.send(5);
  EXPECT_EQ(rx.get(), 5);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.changed_for(0ms), Wait::changed);
}

TEST(WatchCell, CopiesStartWithTheSeenVersionOfTheirSource) {
  auto [tx, rx] = channel(0);
  tx.send(1);
  // Copying keeps the source's seen version, so this copy still has the write ahead of it.
  Receiver<int> unseen_copy = rx;  // copied before rx saw the write
  ASSERT_EQ(rx.changed(), Wait::changed);
  Receiver<int> seen_copy = rx;  // copied after
  EXPECT_TRUE(unseen_copy.has_changed());
  EXPECT_FALSE(seen_copy.has_changed());
  EXPECT_EQ(unseen_copy.changed_for(0ms), Wait::changed);
  EXPECT_EQ(seen_copy.changed_for(0ms), Wait::timed_out);
}

TEST(WatchCell, SubscribeSeesTheCurrentVersion) {
  auto [tx, rx] = channel(0);
  tx.send(1);
  // A new subscriber starts at the current version, while the older receiver still has the write
  // to see.
  Receiver<int> late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), 1);
  EXPECT_TRUE(rx.has_changed());
}

TEST(WatchCell, ModifyChangesInPlaceAndCounts) {
  struct Pair {
    int a = 0;
    int b = 0;
  };
  auto [tx, rx] = channel(Pair{});
  tx.modify([](Pair& p) { p.a = 4; });
  tx.modify([](Pair& p) { p.b = 9; });
  EXPECT_EQ(rx.get().a, 4);
  EXPECT_EQ(rx.get().b, 9);
  EXPECT_EQ(rx.changed(), Wait::changed);
  // Each modify counts as one write, the same as a send.
  EXPECT_EQ(rx.seen_version(), 2u);
}

TEST(WatchCell, BlockedWaitWakesOnTheNextWrite) {
  auto [tx, rx] = channel(0);
  std::atomic<bool> waiting{false};
  std::optional<Wait> result;
  int value = -1;
  std::thread reader([&, &rx = rx] {
    // The flag is set just before the wait starts, so the send may arrive first. The test passes
    // either way, because an unseen write makes the wait return changed at once.
    waiting = true;
    result = rx.changed_for(kLong);
    value = rx.get();
  });
  while (!waiting) std::this_thread::yield();
  tx.send(42);
  reader.join();
  EXPECT_EQ(result, Wait::changed);
  EXPECT_EQ(value, 42);
}

TEST(WatchCell, ClosesWhenTheLastSenderCopyIsGone) {
  auto [tx, rx] = channel(0);
  std::optional<Sender<int>> first(std::move(tx));
  // The copy is a second live sender, so the cell stays open until both are reset.
  std::optional<Sender<int>> second = *first;
  first->send(1);
  first.reset();
  EXPECT_FALSE(rx.closed());
  second.reset();
  EXPECT_TRUE(rx.closed());
  // An unseen write is still reported before the close.
  EXPECT_EQ(rx.changed_for(0ms), Wait::changed);
  EXPECT_EQ(rx.get(), 1);
  // Only after the pending write has been seen does the wait report the close.
  EXPECT_EQ(rx.changed(), Wait::closed);
}

TEST(WatchCell, BlockedWaitWakesOnClose) {
  // A Sender is made directly from its initial value, and the receiver comes from subscribe().
  std::optional<Sender<int>> tx(std::in_place, 0);
  Receiver<int> rx = tx->subscribe();
  std::atomic<bool> waiting{false};
  std::optional<Wait> result;
  std::thread reader([&] {
    waiting = true;
    result = rx.changed_for(kLong);
  });
  while (!waiting) std::this_thread::yield();
  tx.reset();
  reader.join();
  EXPECT_EQ(result, Wait::closed);
}

TEST(WatchCell, ReadersNeverSeeAHalfWrittenValue) {
  struct Pair {
    long a = 0;
    long b = 0;
  };
  auto [tx, rx] = channel(Pair{});
  std::atomic<bool> done{false};
  std::atomic<long> torn{0};
  // The reader works on its own Receiver copy. Any pair whose halves differ counts as a torn read.
  std::thread reader([&, rx = rx] {
    while (!done) {
      const Pair p = rx.get();
      if (p.a != p.b) ++torn;
    }
  });
  // Each modify sets both halves to the same number, so only a value read partway through an
  // update could differ.
  for (long i = 1; i <= 20000; ++i) tx.modify([&](Pair& p) {
      p.a = i;
      p.b = i;
    });
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(rx.get().a, 20000);
}

TEST(Wakeup, NotificationsBeforeAWaitMakeItReturnOnce) {
  Wakeup wakeup;
  // A deadline of now never blocks; false means no notification was pending.
  EXPECT_FALSE(wakeup.wait_until(std::chrono::steady_clock::now()));
  wakeup.notify();
  wakeup.notify();
  // Two notifications before the wait give one true return, not two.
  EXPECT_TRUE(wakeup.wait_until(std::chrono::steady_clock::now()));
  EXPECT_FALSE(wakeup.wait_until(std::chrono::steady_clock::now()));
}

// One thread waiting for either of two cells, the way a navigation session waits for its stop flag
// and the snapshot.
TEST(Wakeup, OneWaiterHearsEveryCellItWatches) {
  auto [flag_tx, flag_rx] = channel(false);
  auto [data_tx, data_rx] = channel(0);
  auto wakeup = std::make_shared<Wakeup>();
  // One Wakeup is shared by both receivers. After it fires, has_changed tells which cell was
  // written.
  flag_rx.notify_on_change(wakeup);
  data_rx.notify_on_change(wakeup);

  data_tx.send(3);
  ASSERT_TRUE(wakeup->wait_until(std::chrono::steady_clock::now() + kLong));
  EXPECT_TRUE(data_rx.has_changed());
  EXPECT_FALSE(flag_rx.has_changed());
  // Marking the data as seen here is why it reads as unchanged after the flag is sent.
  data_rx.mark_seen();

  std::thread stopper([&, tx = flag_tx]() mutable { tx.send(true); });
  ASSERT_TRUE(wakeup->wait_until(std::chrono::steady_clock::now() + kLong));
  stopper.join();
  EXPECT_TRUE(flag_rx.has_changed());
  EXPECT_TRUE(flag_rx.get());
  EXPECT_FALSE(data_rx.has_changed());
}

TEST(Wakeup, ACloseNotifiesAndAFreedHookIsDropped) {
  std::optional<Sender<int>> tx(std::in_place, 0);
  Receiver<int> rx = tx->subscribe();
  auto gone = std::make_shared<Wakeup>();
  rx.notify_on_change(gone);
  gone.reset();
  // Sending after the hook's owner has reset its pointer must go through without using the freed
  // Wakeup.
  tx->send(1);  // the freed hook is skipped

  auto wakeup = std::make_shared<Wakeup>();
  rx.notify_on_change(wakeup);
  tx.reset();
  // The close itself notified the hook, so a wait with a deadline of now already returns true.
  EXPECT_TRUE(wakeup->wait_until(std::chrono::steady_clock::now()));
  EXPECT_TRUE(rx.closed());
}

}  // namespace
