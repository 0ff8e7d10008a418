/*
 * Exercises an event loop that fires timers, runs posted events and carries calls on fibers of
 * their own. Events and timers run while something pumps, through ProcessPendingEvents,
 * WaitForEvents or a wait; queued calls are started by DispatchCalls or Run instead. Most tests
 * use a hand-moved clock, so time stands still until a test advances it, either directly or from a
 * posted event when the loop is already waiting. A wait that failed to pump would therefore hang
 * rather than fail an expectation.
 */
#include "platform/apartment.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvik::platform {
namespace {

// The clock is declared before the apartment because the apartment is built on it, and members are
// destroyed in reverse, so the clock also outlives it.
class ApartmentTest : public ::testing::Test {
 protected:
  // Moves the clock from inside the loop, the way a test drives time while
  // the apartment is busy pumping.
  void AdvanceLater(std::int64_t ms) {
    apartment_.Post([this, ms] { clock_.Advance(ms); });
  }

  ManualClock clock_{1'000};
  Apartment apartment_{clock_};
  // Only the address matters: it is the key under which timers are set and killed.
  const int owner_ = 0;
};

TEST_F(ApartmentTest, TimerFiresEachPeriodOnlyWhilePumped) {
  int fired = 0;
  apartment_.SetTimer(&owner_, 1, 3000, [&] { ++fired; });
  // This stops one millisecond short of the period. The next step makes the timer due at exactly
  // 3000, yet the count must stay at 0 until the pump runs.
  clock_.Advance(2999);
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(fired, 0);
  clock_.Advance(1);
  EXPECT_EQ(fired, 0) << "fired outside the pump";
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(fired, 1);
  clock_.Advance(3000);
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(fired, 2);
}

TEST_F(ApartmentTest, LateTimerFiresOnceAndDoesNotCatchUp) {
  int fired = 0;
  apartment_.SetTimer(&owner_, 1, 100, [&] { ++fired; });
  // Ten periods of 100 ms pass before a single pump, and the timer must fire once, not ten times.
  clock_.Advance(1000);
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(fired, 1);
}

TEST_F(ApartmentTest, RearmingTheSameIdRestartsIt) {
  int first = 0, second = 0;
  apartment_.SetTimer(&owner_, 1, 3000, [&] { ++first; });
  clock_.Advance(2000);
  apartment_.ProcessPendingEvents();
  // Arming at 2000 moves the due time from 3000 to 5000 after the start, so the pump at 4000 must
  // find nothing. At 5000 only the second callback runs, and the count of one shows that the old
  // timer was replaced rather than kept beside the new one.
  apartment_.SetTimer(&owner_, 1, 3000, [&] { ++second; });
  clock_.Advance(2000);  // 4000 after the first arming, 2000 after the second
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(first + second, 0);
  clock_.Advance(1000);
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(apartment_.TimerCount(), 1u);
}

TEST_F(ApartmentTest, IdentifiersAreKeptPerOwner) {
  // It holds the same value and uses the same timer id as the fixture's owner, so only the
  // differing address keeps the two timers apart.
  const int other_owner = 0;
  std::vector<int> fired;
  apartment_.SetTimer(&owner_, 1, 10, [&] { fired.push_back(1); });
  apartment_.SetTimer(&other_owner, 1, 10, [&] { fired.push_back(2); });
  EXPECT_TRUE(apartment_.KillTimer(&owner_, 1));
  // Killing reports whether there was a timer to kill, so the repeat returns false.
  EXPECT_FALSE(apartment_.KillTimer(&owner_, 1));
  clock_.Advance(10);
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(fired, std::vector<int>{2});
}

TEST_F(ApartmentTest, CallbackMayKillItselfAndAnotherDueTimer) {
  const int other_owner = 0;
  int mine = 0, other = 0;
  apartment_.SetTimer(&owner_, 1, 10, [&] {
    ++mine;
    apartment_.KillTimer(&owner_, 1);
    apartment_.KillTimer(&other_owner, 1);
  });
  apartment_.SetTimer(&other_owner, 1, 10, [&] { ++other; });
  clock_.Advance(10);
  apartment_.ProcessPendingEvents();
  // A second period passes so that a timer which survived its kill would show itself by firing
  // again.
  clock_.Advance(10);
  apartment_.ProcessPendingEvents();
  // Which of the two due timers runs first is the apartment's business; the
  // killed one must not run after it was killed.
  EXPECT_EQ(mine, 1);
  // If the other timer happened to run first it has fired once already; if it ran second it was
  // killed before its turn and stays at 0.
  EXPECT_LE(other, 1);
  EXPECT_EQ(apartment_.TimerCount(), 0u);
}

TEST_F(ApartmentTest, WaitMillisecondsEndsWhenTheClockHasMovedOnAndPumpsMeanwhile) {
  bool event_ran = false;
  apartment_.Post([&] { event_ran = true; });
  // Both moves are events, so the clock advances only if the wait pumps. After the first the wait
  // is 499 ms old and must go on; the second brings it to 500 and ends it.
  AdvanceLater(499);
  AdvanceLater(1);
  const std::int64_t start = clock_.NowMs();
  apartment_.WaitMilliseconds(500);
  EXPECT_EQ(clock_.NowMs() - start, 500);
  EXPECT_TRUE(event_ran);
  // The wait must not leave a timer of its own behind.
  EXPECT_EQ(apartment_.TimerCount(), 0u);
}

TEST_F(ApartmentTest, NestedPumpingRunsEventsPostedBeforeAndInsideTheOuterEvent) {
  // A driver member running in an event pumps again while it waits: the
  // inner loop must see what the outer event posted, or it waits forever.
  std::vector<std::string> order;
  apartment_.Post([&] {
    order.push_back("outer begins");
    bool inner_done = false;
    apartment_.Post([&] {
      order.push_back("inner");
      inner_done = true;
    });
    while (!inner_done) apartment_.WaitForEvents();
    order.push_back("outer ends");
  });
  // One call is enough, since the outer event does not return until its nested pump has run the
  // inner one.
  apartment_.WaitForEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

TEST_F(ApartmentTest, TimerFiresInsideANestedWait) {
  int fired = 0;
  apartment_.SetTimer(&owner_, 1, 3000, [&] { ++fired; });
  apartment_.Post([&] {
    // The clock must move from an event the nested loop runs, because the outer event is busy
    // waiting and the test body is blocked in the pump.
    AdvanceLater(3000);
    while (fired == 0) apartment_.WaitForEvents();
  });
  apartment_.WaitForEvents();
  EXPECT_EQ(fired, 1);
}

TEST_F(ApartmentTest, PostFromAnotherThreadWakesASleepingPump) {
  // A plain bool will do: the other thread only posts, and the callback that writes it runs on the
  // pumping thread.
  bool ran = false;
  std::thread other([&] { apartment_.Post([&] { ran = true; }); });
  while (!ran) apartment_.WaitForEvents();
  other.join();
  EXPECT_TRUE(ran);
}

TEST_F(ApartmentTest, CallsStartInOrderAndGoOnSideBySideWhileOneWaits) {
  // The first call waits for something only the second does: the second
  // must start while the first waits, from its own fiber, and the first
  // goes on once it is done, not before the second returns.
  std::vector<std::string> order;
  Waitlist second_done_list;
  bool second_done = false;
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  apartment_.PostCall([&] {
    first_id = apartment_.CurrentCallId();
    order.push_back("first waits");
    while (!second_done) apartment_.WaitOn(second_done_list);
    order.push_back("first ends");
  });
  apartment_.PostCall([&] {
    second_id = apartment_.CurrentCallId();
    order.push_back("second runs");
    // The flag is set before the wake because the first call tests it again on resuming, and would
    // go back to waiting if it were still false.
    second_done = true;
    apartment_.Wake(second_done_list);
    // Still waiting for its own turn: the first call goes on meanwhile.
    apartment_.WaitMilliseconds(0);
    order.push_back("second ends");
  });
  // Stop is queued behind the two calls, so both have started before it runs.
  apartment_.PostCall([&] { apartment_.Stop(); });
  apartment_.Run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"first waits", "second runs", "second ends", "first ends"}));
  // Zero is the value the ids were given above, so this proves that the call really received one.
  EXPECT_NE(first_id, 0u);
  EXPECT_NE(first_id, second_id) << "each call has a fiber of its own";
  EXPECT_EQ(apartment_.CallsRunning(), 0u);
}

TEST_F(ApartmentTest, ACallReturnsWhenItsOwnWaitIsOverNotWhenALaterCallsIs) {
  // Calls nested as a stack would make the first wait for the second's
  // long wait; side by side, the first is done at 100 ms.
  std::vector<std::string> order;
  apartment_.PostCall([&] {
    apartment_.WaitMilliseconds(100);
    order.push_back("short");
  });
  apartment_.PostCall([&] {
    apartment_.WaitMilliseconds(1000);
    order.push_back("long");
  });
  // Starts both calls and returns with each suspended in its wait. The clock has not moved, so
  // neither has finished.
  apartment_.DispatchCalls();
  EXPECT_TRUE(order.empty());
  AdvanceLater(100);
  while (order.empty()) apartment_.WaitForEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"short"}));
  // Together with the first 100 ms this makes 1000, when the longer wait ends.
  AdvanceLater(900);
  while (order.size() < 2) apartment_.WaitForEvents();
  EXPECT_EQ(order, (std::vector<std::string>{"short", "long"}));
}

TEST(ApartmentGoing, ACallStillWaitingIsUnwoundAndLetsGoOfWhatItHolds) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  bool unwound = false;
  {
    ManualClock clock;
    Apartment apartment(clock);
    // The pointer is moved into the call, leaving the closure as its only owner, so `watch` can
    // expire only if the apartment destroys that closure.
    apartment.PostCall([&, held = std::move(held)] {
      // This lives on the call's own stack, and its destructor sets the flag only if that stack is
      // unwound when the apartment goes. Nothing ever wakes the list below, so the call cannot end
      // by itself.
      struct Mark {
        bool& flag;
        ~Mark() { flag = true; }
      } mark{unwound};
      Waitlist never;
      while (true) apartment.WaitOn(never);
    });
    apartment.DispatchCalls();
    EXPECT_EQ(apartment.CallsRunning(), 1u);
  }
  EXPECT_TRUE(unwound);
  EXPECT_TRUE(watch.expired());
}

TEST_F(ApartmentTest, DispatchCallsLetsWaitingCallsInWhereAMemberAllowsIt) {
  int ran = 0;
  std::thread other([&] { apartment_.PostCall([&] { ++ran; }); });
  // Joining first guarantees that the call is already queued, so a count of 0 after the pump means
  // it was passed over, not that it came late.
  other.join();
  apartment_.ProcessPendingEvents();
  EXPECT_EQ(ran, 0) << "events do not run calls";
  EXPECT_EQ(apartment_.DispatchCalls(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST_F(ApartmentTest, RunReturnsOnStop) {
  // Stop may land before Run begins or while it sleeps, and Run has to return in both cases.
  std::thread other([&] { apartment_.Stop(); });
  apartment_.Run();
  other.join();
  SUCCEED();
}

TEST(ApartmentSystemClock, TimerFiresByItself) {
  // With no clock passed in, real time drives the timer, so nothing here advances it. Reaching
  // three shows that it repeats, and the successful kill that it was still armed.
  Apartment apartment;
  const int owner = 0;
  int fired = 0;
  apartment.SetTimer(&owner, 7, 1, [&] { ++fired; });
  while (fired < 3) apartment.WaitForEvents();
  EXPECT_TRUE(apartment.KillTimer(&owner, 7));
}

TEST(ScopedApartment, InstallsAndRestoresTheCurrentApartment) {
  Apartment& process = Apartment::Current();
  {
    ManualClock clock;
    Apartment mine(clock);
    // Declared last, the scope is destroyed first, so the previous apartment is current again
    // before `mine` goes.
    ScopedApartment scope(mine);
    EXPECT_EQ(&Apartment::Current(), &mine);
  }
  EXPECT_EQ(&Apartment::Current(), &process);
}

TEST(TimerPeriod, EveryCallIsCounted) {
  // The counts are compared as differences, since earlier calls in the process may have raised
  // them. The second end has no matching begin and must still be counted.
  const TimerPeriodCalls before = GetTimerPeriodCalls();
  EXPECT_EQ(TimeBeginPeriod(1), 0u);
  EXPECT_EQ(TimeEndPeriod(1), 0u);
  EXPECT_EQ(TimeEndPeriod(1), 0u);
  const TimerPeriodCalls after = GetTimerPeriodCalls();
  EXPECT_EQ(after.begin - before.begin, 1u);
  EXPECT_EQ(after.end - before.end, 2u);
}

TEST(Clock, TimeGetTimeWrapsAt32Bits) {
  ManualClock clock(0xFFFF'FFF0LL);
  EXPECT_EQ(clock.TimeGetTime(), 0xFFFF'FFF0u);
  // The sum is 0x1'0000'0010: the 32-bit reading keeps the low part, 0x10, while NowMs keeps the
  // whole value.
  clock.Advance(0x20);
  EXPECT_EQ(clock.TimeGetTime(), 0x10u);
  EXPECT_EQ(clock.NowMs(), 0x1'0000'0010LL);
}

}  // namespace
}  // namespace torvik::platform
