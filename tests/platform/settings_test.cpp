// The settings table and the limit-episode rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/LimitEvents.h"
#include "platform/Settings.h"

namespace tessil {
namespace {

// Exercises the settings table and the limit-episode rule through their public calls. Ini text
// goes into a fresh temporary file, settings::Load reads it, and Int and Str are then asked for
// values. The table outlives a single test, so both settings tests empty it with Clear before they
// finish. The episode test depends on real sleeping time and on refusal counters shared by the
// process.
std::string WriteTemp(const std::string& text) {
    // mkstemp replaces the six X characters in place, so the name must be a writable array.
    char name[] = "/tmp/tessil-settings-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    // mkstemp has already created and opened the file; only its name is needed, because the stream
    // below opens it again.
    close(fd);
    std::ofstream(name) << text;
    return name;
}

TEST(Settings, ReadsKeysCaseInsensitivelyAndFallsBackOnBadValues) {
    const std::string file = WriteTemp(
        "[Limits]\nMaxConnections = 1200\nBadNumber = 12x\nHuge = 99999999999999999999\n"
        "Name = lobby one\n");
    ASSERT_EQ(settings::Load(file), "");
    EXPECT_EQ(settings::Int("limits", "maxconnections", 7), 1200);
    // The stored 1200 lies outside 0 to 1000 and yields the fallback 7; it is not clamped to 1000.
    EXPECT_EQ(settings::Int("Limits", "MaxConnections", 7, 0, 1000), 7);  // out of range
    EXPECT_EQ(settings::Int("Limits", "BadNumber", 7), 7);
    // Twenty digits exceed even an unsigned 64-bit integer, so overflow counts as a bad value as
    // well.
    EXPECT_EQ(settings::Int("Limits", "Huge", 7), 7);
    EXPECT_EQ(settings::Int("Limits", "Absent", 7), 7);
    EXPECT_EQ(settings::Str("LIMITS", "name", ""), "lobby one");
    std::remove(file.c_str());
    settings::Clear();
    EXPECT_EQ(settings::Int("Limits", "MaxConnections", 7), 7);
}

TEST(Settings, MissingOrMalformedFileIsReportedAndKeepsTheTable) {
    settings::Set("Limits", "Kept", "5");
    EXPECT_NE(settings::Load("/nonexistent/tessil.ini").find("No such file"), std::string::npos);
    const std::string bad = WriteTemp("[Limits]\nthis line has no equals sign\n");
    EXPECT_NE(settings::Load(bad).find("bad line 2"), std::string::npos);
    std::remove(bad.c_str());
    // The value was set before two failing loads; reading 5 and not the fallback 0 shows that
    // neither touched the table.
    EXPECT_EQ(settings::Int("Limits", "Kept", 0), 5);
    settings::Clear();
}

TEST(LimitEvents, OneEpisodePerQuietPeriodAndCountersAccumulate) {
    // Only a stall of 400 ms between two calls could end this quiet period by accident.
    limits::TEpisode episode(std::chrono::milliseconds(400));
    EXPECT_TRUE(episode.Begin());
    EXPECT_FALSE(episode.Begin());
    EXPECT_FALSE(episode.Begin());
    EXPECT_EQ(episode.Suppressed(), 2u);
    // 450 ms exceeds the 400 ms quiet period, so the next Begin opens a new episode and the
    // suppressed count restarts at 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_TRUE(episode.Begin());
    EXPECT_EQ(episode.Suppressed(), 0u);

    // The counters live as long as the process: compare with what was there before.
    auto count = [] {
        uint64_t seen = 0;
        limits::ForEachRefusal([&](const std::string& name, uint64_t n) {
            if (name == "settings_test_limit") seen = n;
        });
        return seen;
    };
    const uint64_t before = count();
    limits::CountRefusal("settings_test_limit");
    limits::CountRefusal("settings_test_limit", 2);
    EXPECT_EQ(count() - before, 3u);
}

}  // namespace
}  // namespace tessil
