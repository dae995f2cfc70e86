// Tests of the scheduler: due order, cancellation before, during and inside a run, and
// that destruction drops what has not run. Runs on the test thread and the timer thread.
#include "platform/Scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tessil {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, RunsEntriesInDueOrderNotSchedulingOrder) {
    Scheduler s;
    std::mutex m;
    std::vector<int> order;
    std::promise<void> done;
    // Due times 200 ms apart: only a stall that long between two calls could swap them.
    s.ScheduleAfter(400, [&] {
        // The entries run on the timer thread while the test thread reads order, so both sides
        // take the mutex.
        std::lock_guard<std::mutex> l(m);
        order.push_back(3);
        done.set_value();
    });
    s.ScheduleAfter(200, [&] {
        std::lock_guard<std::mutex> l(m);
        order.push_back(2);
    });
    s.ScheduleAfter(0, [&] {
        std::lock_guard<std::mutex> l(m);
        order.push_back(1);
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // The last entry signals while it still holds the mutex, so this lock also waits for that
    // entry to let go.
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Scheduler, SchedulingNeverWaitsForTheDelay) {
    Scheduler s;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) s.ScheduleAfter(10000, [] {});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    // Nothing is due for ten seconds, so all the entries still wait. The scheduler's destructor
    // then drops them, and the test ends without sitting out the delay.
    EXPECT_EQ(s.Pending(), 100u);
}

TEST(Scheduler, CancelBeforeRunPreventsIt) {
    Scheduler s;
    std::atomic<bool> ran{false};
    auto id = s.ScheduleAfter(50, [&] { ran = true; });
    EXPECT_TRUE(s.Cancel(id));
    EXPECT_FALSE(s.Cancel(id));
    // Sleeps well past the 50 ms due time, so an entry that survived the cancel would have run by
    // now.
    std::this_thread::sleep_for(120ms);
    EXPECT_FALSE(ran);
}

TEST(Scheduler, CancelWhileRunningWaitsForTheEntryToFinish) {
    Scheduler s;
    std::promise<void> started;
    std::atomic<bool> finished{false};
    auto id = s.ScheduleAfter(0, [&] {
        started.set_value();
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    // Without this wait Cancel could come before the entry starts, remove it and return true, and
    // the wait for a running entry would go untested.
    started.get_future().wait();
    EXPECT_FALSE(s.Cancel(id));
    EXPECT_TRUE(finished);  // Cancel returned only after the entry had finished
}

TEST(Scheduler, CancelFromInsideTheRunningEntryDoesNotDeadlock) {
    Scheduler s;
    std::promise<bool> result;
    Scheduler::TaskId id = 0;
    std::promise<void> idSet;
    auto idReady = idSet.get_future().share();
    id = s.ScheduleAfter(0, [&, idReady] {
        // The entry may start before ScheduleAfter has returned and id is assigned, so it waits
        // for the test thread's signal before reading id.
        idReady.wait();
        // Here Cancel runs on the timer thread itself. Waiting for the entry to finish, as in the
        // test above, would never end, so it must return false at once.
        result.set_value(s.Cancel(id));
    });
    idSet.set_value();
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(f.get());
}

TEST(Scheduler, AThrowingEntryDoesNotStopTheThread) {
    Scheduler s;
    std::promise<void> after;
    // An exception that escaped the timer thread would terminate the process. The second entry
    // shows that the thread goes on.
    s.ScheduleAfter(0, [] { throw std::runtime_error("boom"); });
    s.ScheduleAfter(1, [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Scheduler, DestructionDropsEntriesThatHaveNotRunAndReleasesTheirCaptures) {
    auto token = std::make_shared<int>(1);
    std::atomic<bool> ran{false};
    {
        Scheduler s;
        // The entry holds its own copy of token, so the count falls back to 1 only once the
        // scheduler has destroyed the entry.
        s.ScheduleAfter(10000, [&ran, token] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace tessil
