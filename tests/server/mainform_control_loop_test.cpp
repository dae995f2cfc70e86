// The control thread: tasks and timers run on it in order, Pump keeps timers ticking but
// holds button presses back, and nothing runs after Quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "server/ControlLoop.h"
#include "tests/common/Eventually.h"

namespace tessil {
namespace {

using namespace std::chrono_literals;

// One thread runs the tasks and timer callbacks of a ControlLoop: its own after StartThread, or
// the caller of Run. Post queues a task and returns, while Call also waits for it up to a time
// limit and returns false if it did not run. Quit drops what is still queued, and Join then waits
// for the thread.
TEST(ControlLoop, CallRunsOnTheLoopThreadAndWaits) {
    ControlLoop loop;
    loop.StartThread();
    // Plain variables are enough: Call returns true only after the task has finished, so the test
    // reads them after the writes.
    bool onLoop = false;
    int value = 0;
    ASSERT_TRUE(loop.Call(
        [&] {
            onLoop = loop.InLoopThread();
            value = 42;
        },
        1s));
    EXPECT_TRUE(onLoop);
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(loop.InLoopThread());
}

TEST(ControlLoop, PumpTicksTimersButHoldsPostedTasksBack) {
    ControlLoop loop;
    loop.StartThread();
    std::atomic<int> ticks{0};
    std::vector<std::string> order;  // only touched on the loop thread
    loop.AddTimer(20ms, [&] { ++ticks; });
    loop.Post([&] {
        int before = ticks;
        loop.Pump(500ms);  // 25 periods: three ticks leave room for a stalled machine
        order.push_back("first press done");
        EXPECT_GE(ticks - before, 3);
    });
    // If Pump ran posted tasks, this entry would land in the list before "first press done".
    loop.Post([&] { order.push_back("second press"); });
    std::vector<std::string> seen;
    // This Call queues behind both presses, so the copy is taken on the loop thread once they are
    // done.
    ASSERT_TRUE(loop.Call([&] { seen = order; }, 2s));
    EXPECT_EQ(seen, (std::vector<std::string>{"first press done", "second press"}));
}

TEST(ControlLoop, DisabledTimerStopsAndRestartsAfterAFullPeriod) {
    ControlLoop loop;
    loop.StartThread();
    std::atomic<int> ticks{0};
    int id = loop.AddTimer(
        10ms, [&] { ++ticks; }, false);
    // Six periods pass without a tick, because the timer was added disabled.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(ticks, 0);
    loop.SetTimerEnabled(id, true);
    EXPECT_TRUE(test::Eventually([&] { return ticks > 0; }));
}

TEST(ControlLoop, NothingRunsAfterQuitAndCallReportsIt) {
    ControlLoop loop;
    loop.StartThread();
    std::atomic<bool> ran{false};
    loop.Quit();
    loop.Join();
    loop.Post([&] { ran = true; });
    EXPECT_FALSE(loop.Call([&] { ran = true; }, 100ms));
    EXPECT_FALSE(ran);
}

TEST(ControlLoop, CallQueuedBehindABusyTaskReturnsAtQuit) {
    ControlLoop loop;
    loop.StartThread();
    std::atomic<bool> release{false};
    loop.Post([&] {
        while (!release) std::this_thread::sleep_for(1ms);
    });
    std::atomic<bool> ran{false};
    std::thread quitter([&] {
        std::this_thread::sleep_for(50ms);
        // Quit must come before the release; otherwise the loop could finish the busy task and run
        // the queued Call first.
        loop.Quit();
        release = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(loop.Call([&] { ran = true; }, 10s));
    // Far below the 10 s limit, so it was Quit that ended the wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(ran);
    quitter.join();
}

TEST(ControlLoop, RunOnTheCallingThreadReturnsAfterQuitFromATask) {
    ControlLoop loop;
    int n = 0;
    loop.Post([&] { ++n; });
    loop.Post([&] { loop.Quit(); });
    loop.Post([&] { ++n; });  // dropped by Quit
    // No thread was started, so the tasks run here in order: n becomes 1, Quit drops the third
    // task, and Run returns.
    loop.Run();
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace tessil
