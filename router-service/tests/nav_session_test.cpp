#include "velor_router/nav_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nav_test_route.hpp"
#include "velor_testing/log_capture.hpp"

namespace {

using velor_router::NavigationUpdate;
using velor_router::PlanRouteResponse;
using velor_router::channel::PopResult;
using velor_router::nav_session::MonotonicClock;
using velor_router::nav_session::NavigationSessionHandle;
using velor_router::nav_session::SessionClock;
using velor_router::nav_session::SessionOptions;
using velor_router::nav_session::TelemetryHandle;
using velor_router::nav_session::UpdateReceiver;
using velor_router::nav_session::UpdateSender;
using velor_router::telemetry_sub::VehicleSnapshot;
using velor_router::testing::kRoadLat;
using velor_router::testing::nav_road;
using velor_router::watch::Wakeup;
using namespace std::chrono_literals;

const MonotonicClock::time_point kT0 = MonotonicClock::time_point{} + 1h;
// Long enough that only a hang reaches it.
constexpr auto kGrace = 20s;

const std::string kStarted =
    " INFO velor_router::nav_session: Navigation session started, 1 legs, 10000 m total, arrival SOC 60.0%";
const std::string kCancelled = " INFO velor_router::nav_session: Navigation session cancelled";
const std::string kClosed = " INFO velor_router::nav_session: Navigation stream closed by client";
const std::string kClosedFirst =
    " INFO velor_router::nav_session: Navigation stream closed by client before first update";

// A monotonic clock moved by hand. The session sleeps in it until the time passes its deadline or
// its wake-up point is notified; the test can wait until the session sleeps with nothing pending.
class ManualClock {
 public:
  SessionClock session_clock(const std::shared_ptr<ManualClock>& self) {
    return {[self] { return self->now(); },
            [self](Wakeup& w, MonotonicClock::time_point deadline) { self->sleep(w, deadline); }};
  }

  MonotonicClock::time_point now() {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Moves the time on. `wake` false leaves a sleeping session asleep until something else wakes it.
  void advance(MonotonicClock::duration d, bool wake = true) {
    std::lock_guard lock(mutex_);
    now_ += d;
    // Under the lock: a sleeper leaves the list (under the lock) before its wake-up point can go.
    if (wake)
      for (Wakeup* w : sleepers_) w->notify();
  }

  // The number of times the session went to sleep so far.
  uint64_t sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  // Waits until the session went to sleep more than `before` times and is asleep now.
  bool wait_asleep_after(uint64_t before) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGrace, [&] { return sleeps_ > before && !sleepers_.empty(); });
  }

  // Keeps the session from getting past its clock (it cannot wake up or read the time).
  std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

 private:
  void sleep(Wakeup& w, MonotonicClock::time_point deadline) {
    // A notification that came in meanwhile: look at the sources again first.
    if (w.wait_until(MonotonicClock::time_point::min())) return;
    {
      std::lock_guard lock(mutex_);
      if (now_ >= deadline) return;
      sleepers_.push_back(&w);
      ++sleeps_;
    }
    changed_.notify_all();
    w.wait();
    std::lock_guard lock(mutex_);
    sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &w));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  MonotonicClock::time_point now_ = kT0;
  std::vector<Wakeup*> sleepers_;
  uint64_t sleeps_ = 0;
};

std::vector<std::string> session_events(const velor_testing::LogCapture& log) {
  std::vector<std::string> out;
  for (std::string& e : log.events())
    if (e.find(" velor_router::nav_session: ") != std::string::npos) out.push_back(std::move(e));
  return out;
}

VehicleSnapshot snapshot_at(double lat, double lon, double soc) {
  VehicleSnapshot s;
  s.latitude = lat;
  s.longitude = lon;
  s.soc_percent = soc;
  return s;
}

// One session on a manual clock, with a telemetry cell of its own and the receiving end of its
// update stream. Ends the session whatever the test did, so no task outlives the test.
struct Session {
  Session() {
    auto [tx, rx] = velor_router::nav_session::update_channel();
    tx_.emplace(std::move(tx));
    this->rx.emplace(std::move(rx));
  }

  ~Session() {
    tx_.reset();
    if (handle) handle->stop();
    rx->close();
    clock->advance(1s);  // a session without its handle finds the closed stream at its next tick
    NavigationUpdate u;
    EXPECT_EQ(rx->pop_until(u, MonotonicClock::now() + kGrace), PopResult::ended) << "session still running";
  }

  void start(PlanRouteResponse route = nav_road(), bool with_telemetry = true, uint64_t seed = 1) {
    SessionOptions options;
    options.clock = clock->session_clock(clock);
    options.seed = seed;
    std::optional<TelemetryHandle> telemetry;
    if (with_telemetry) telemetry.emplace(reader);
    handle.emplace(
        NavigationSessionHandle::start(std::move(route), std::move(telemetry), std::move(*tx_), std::move(options)));
    tx_.reset();
  }

  void write(const VehicleSnapshot& s) { cell->send(s); }

  // Every update left, then the end of the stream.
  std::vector<NavigationUpdate> rest() {
    std::vector<NavigationUpdate> out;
    NavigationUpdate u;
    PopResult r;
    while ((r = rx->pop_until(u, MonotonicClock::now() + kGrace)) == PopResult::item) out.push_back(u);
    EXPECT_EQ(r, PopResult::ended);
    return out;
  }

  // Runs `action` and waits until the session is idle again.
  template <class F>
  void settle(F action) {
    const uint64_t before = clock->sleeps();
    action();
    EXPECT_TRUE(clock->wait_asleep_after(before)) << "session not idle";
  }

  // Runs `action`, waits until the session is idle again and returns what it sent meanwhile.
  template <class F>
  std::vector<NavigationUpdate> after(F action) {
    settle(action);
    std::vector<NavigationUpdate> out;
    NavigationUpdate u;
    while (rx->try_pop(u) == PopResult::item) out.push_back(u);
    return out;
  }
  std::vector<NavigationUpdate> after_advance(MonotonicClock::duration d) {
    return after([&] { clock->advance(d); });
  }

  // Starts; the initial update and the first tick's go out, then the session is idle.
  void start_and_settle(PlanRouteResponse route = nav_road(), bool with_telemetry = true, uint64_t seed = 1) {
    const std::vector<NavigationUpdate> first = after([&] { start(std::move(route), with_telemetry, seed); });
    EXPECT_EQ(first.size(), 2u);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<velor_router::watch::Sender<VehicleSnapshot>> cell{VehicleSnapshot{}};
  // The service's handle: it has seen the cell's first version.
  velor_router::watch::Receiver<VehicleSnapshot> reader = cell->subscribe();
  std::optional<UpdateReceiver> rx;
  std::optional<NavigationSessionHandle> handle;
  velor_testing::LogCapture log;

 private:
  std::optional<UpdateSender> tx_;
};

// ---- Start, ticks and telemetry changes ----

TEST(Session, InitialUpdateThenTheFirstTickAtOnce) {
  Session s;
  const std::vector<NavigationUpdate> first = s.after([&] { s.start(nav_road(), false); });
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].current_soc_percent(), 80.0);  // the initial update: the first leg's departure
  EXPECT_EQ(first[0].remaining_distance_m(), 10000.0);
  EXPECT_EQ(first[0].next_instruction(), "Turn left onto Main Street");
  // Without telemetry: at the first polyline point, state of charge 0; nothing used yet, so no
  // deviation is flagged however far 0 % lies from the plan.
  EXPECT_EQ(first[1].status(), velor_router::NAV_STATUS_ON_ROUTE);
  EXPECT_EQ(first[1].current_soc_percent(), 0.0);
  EXPECT_EQ(first[1].remaining_distance_m(), 10000.0);
  EXPECT_EQ(session_events(s.log), std::vector<std::string>{kStarted});
}

TEST(Session, TelemetryWrittenBeforeTheStartWakesTheSessionOnceAtOnce) {
  Session s;
  s.write(snapshot_at(kRoadLat, 11.0625, 71.0));
  s.write(snapshot_at(kRoadLat, 11.0625, 72.0));
  const std::vector<NavigationUpdate> first = s.after([&] { s.start(); });
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[1].current_soc_percent(), 72.0);
  EXPECT_EQ(first[2].current_soc_percent(), 72.0);
}

TEST(Session, TicksComeEverySecondAndLateOnesAreNotMadeUp) {
  Session s;
  s.start_and_settle();
  EXPECT_EQ(s.after_advance(999ms).size(), 0u);
  EXPECT_EQ(s.after_advance(1ms).size(), 1u);  // due at t0 + 1 s
  // Taken 4 ms late: the next one stays due at t0 + 2 s.
  EXPECT_EQ(s.after_advance(1004ms).size(), 1u);
  EXPECT_EQ(s.after_advance(996ms).size(), 1u);
  // Taken 2.5 s late: one tick, and the next is due a period after it was taken.
  EXPECT_EQ(s.after_advance(3500ms).size(), 1u);
  EXPECT_EQ(s.after_advance(999ms).size(), 0u);
  EXPECT_EQ(s.after_advance(1ms).size(), 1u);
}

TEST(Session, EachTelemetryChangeSendsAnUpdate) {
  Session s;
  s.start_and_settle();
  std::vector<NavigationUpdate> sent = s.after([&] { s.write(snapshot_at(kRoadLat, 11.0625, 70.0)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current_soc_percent(), 70.0);
  EXPECT_EQ(sent[0].remaining_distance_m(), 10000.0 - velor_router::testing::kRoadLen1);
  sent = s.after([&] { s.write(snapshot_at(kRoadLat, 11.0625, 69.0)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current_soc_percent(), 69.0);
}

TEST(Session, WritesWhileTheSessionIsBusyCountAsOneChange) {
  Session s;
  s.start_and_settle();
  const std::vector<NavigationUpdate> sent = s.after([&] {
    std::unique_lock held = s.clock->hold();
    s.write(snapshot_at(kRoadLat, 11.0625, 70.0));
    s.write(snapshot_at(kRoadLat, 11.0625, 69.0));
    s.write(snapshot_at(kRoadLat, 11.0625, 68.0));
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].current_soc_percent(), 68.0);
}

TEST(Session, WithoutAnyPositionOnlyTheInitialUpdateGoesOut) {
  Session s;
  PlanRouteResponse route = nav_road();
  route.clear_route_polyline();
  const std::vector<NavigationUpdate> first = s.after([&] { s.start(std::move(route)); });
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(s.after_advance(1s).size(), 0u);
  EXPECT_EQ(s.after([&] { s.write(snapshot_at(0.0, 0.0, 50.0)); }).size(), 0u);
  // A position arrives.
  EXPECT_EQ(s.after([&] { s.write(snapshot_at(kRoadLat, 11.0, 50.0)); }).size(), 1u);
}

TEST(Session, TelemetryGoneLeavesTheTicks) {
  Session s;
  s.start_and_settle();
  EXPECT_EQ(s.after([&] { s.cell.reset(); }).size(), 0u);
  EXPECT_EQ(s.after_advance(1s).size(), 1u);
  EXPECT_EQ(s.after_advance(1s).size(), 1u);
}

// ---- Ends ----

TEST(Session, StopEndsTheSession) {
  Session s;
  s.start_and_settle();
  s.handle->stop();
  EXPECT_TRUE(s.rest().empty());
  EXPECT_EQ(session_events(s.log), (std::vector<std::string>{kStarted, kCancelled}));
  s.handle->stop();  // after the end: harmless
}

TEST(Session, StopBeforeTheFirstPassEndsAfterTheInitialUpdate) {
  Session s;
  s.start();
  s.handle->stop();
  const std::vector<NavigationUpdate> sent = s.rest();
  // The first tick may be taken before the stop, never more.
  EXPECT_GE(sent.size(), 1u);
  EXPECT_LE(sent.size(), 2u);
  EXPECT_EQ(session_events(s.log).back(), kCancelled);
}

// A tick and the stop ready together: either may be taken first, so the session ends with or
// without one more update; both happen.
TEST(SessionOrder, StopAndTickReadyTogetherAreTakenInRandomOrder) {
  int tick_first = 0;
  int stop_first = 0;
  for (uint64_t seed = 0; seed < 24; ++seed) {
    Session s;
    s.start_and_settle(nav_road(), true, seed);
    s.clock->advance(1s, false);
    s.handle->stop();
    const size_t more = s.rest().size();
    EXPECT_LE(more, 1u);
    (more == 1 ? tick_first : stop_first) += 1;
  }
  EXPECT_GT(tick_first, 0);
  EXPECT_GT(stop_first, 0);
}

TEST(Session, ReleasedHandleLeavesTheSessionRunning) {
  Session s;
  s.start_and_settle();
  s.handle.reset();
  EXPECT_EQ(s.after_advance(1s).size(), 1u);
  EXPECT_EQ(s.after([&] { s.write(snapshot_at(kRoadLat, 11.0, 70.0)); }).size(), 1u);
}

TEST(Session, ClientGoneBeforeTheFirstUpdate) {
  Session s;
  s.rx->close();
  s.start();
  EXPECT_TRUE(s.rest().empty());
  EXPECT_EQ(session_events(s.log), (std::vector<std::string>{kStarted, kClosedFirst}));
}

TEST(Session, ClientGoneEndsTheSessionAtTheNextTick) {
  Session s;
  s.start_and_settle();
  s.rx->close();
  NavigationUpdate u;
  EXPECT_EQ(s.rx->try_pop(u), PopResult::empty);  // still running, asleep until its tick
  s.clock->advance(1s);
  EXPECT_TRUE(s.rest().empty());
  EXPECT_EQ(session_events(s.log), (std::vector<std::string>{kStarted, kClosed}));
}

// Fills the channel without reading (32 ticks after the first two updates were read); then one
// more tick blocks the session in its send.
void fill_and_block(Session& s) {
  s.start_and_settle();
  for (int i = 0; i < 32; ++i) s.settle([&] { s.clock->advance(1s); });
  ASSERT_EQ(s.rx->size(), 32u);
  s.clock->advance(1s);
  const auto give_up = MonotonicClock::now() + kGrace;
  while (s.rx->waiting_senders() == 0 && MonotonicClock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.rx->waiting_senders(), 1u);
}

TEST(FullChannel, StopReachesASessionBlockedOnAStalledClient) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(fill_and_block(s));
  s.handle->stop();
  // The session ends while the client still reads nothing; what was queued still goes out.
  const auto give_up = MonotonicClock::now() + kGrace;
  while (!s.log.contains("Navigation session cancelled") && MonotonicClock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.rest().size(), 32u);
  EXPECT_EQ(session_events(s.log), (std::vector<std::string>{kStarted, kCancelled}));
}

TEST(FullChannel, ClientGoneWakesTheBlockedSession) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(fill_and_block(s));
  s.rx->close();
  EXPECT_TRUE(s.rest().empty());
  EXPECT_EQ(session_events(s.log), (std::vector<std::string>{kStarted, kClosed}));
}

TEST(FullChannel, ReadingOnUnblocksTheSession) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(fill_and_block(s));
  NavigationUpdate u;
  ASSERT_EQ(s.rx->try_pop(u), PopResult::item);
  const auto give_up = MonotonicClock::now() + kGrace;
  while (s.rx->waiting_senders() > 0 && MonotonicClock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(s.rx->waiting_senders(), 0u);
  EXPECT_EQ(s.rx->size(), 32u);
}

// ---- The steady clock ----

TEST(SessionSteadyClock, SendsTheInitialUpdateAndTheFirstTickAtOnce) {
  auto [tx, rx] = velor_router::nav_session::update_channel();
  NavigationSessionHandle handle = NavigationSessionHandle::start(nav_road(), std::nullopt, std::move(tx));
  NavigationUpdate u;
  EXPECT_EQ(rx.pop_until(u, MonotonicClock::now() + kGrace), PopResult::item);
  EXPECT_EQ(rx.pop_until(u, MonotonicClock::now() + kGrace), PopResult::item);
  handle.stop();
  PopResult r;
  while ((r = rx.pop_until(u, MonotonicClock::now() + kGrace)) == PopResult::item) {
  }
  EXPECT_EQ(r, PopResult::ended);
}

}  // namespace
