// TMainForm with the real lobby and message server over loopback: the connection events
// and timers move the counters, STOP keeps users listed until the next START, and "View
// Log" switches the optional lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/AppLog.h"
#include "server/AppLobby.h"
#include "server/ControlLoop.h"
#include "server/MainForm.h"
#include "tests/common/Eventually.h"
#include "tests/server/support/AppTestClient.h"

namespace tessil {
namespace {

using namespace std::chrono_literals;
using apptest::AppTestClient;
using test::Eventually;

bool LogHas(const std::string& line) {
    auto lines = windowlog::Snapshot();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool LogHasPrefix(const std::string& prefix) {
    auto lines = windowlog::Snapshot();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class MainFormFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        windowlog::Clear();
        loop.StartThread();
        TMainFormOptions options;
        options.port = 0;
        options.workers = 2;
        form = std::make_unique<TMainForm>(loop, MakeAppLobby(""), options);
    }
    void TearDown() override {
        loop.Quit();
        loop.Join();
        form.reset();
    }
    void Press(const std::function<void()>& button) { ASSERT_TRUE(loop.Call(button, 10s)); }
    uint16_t Port() {
        uint16_t port = 0;
        loop.Call([&] { port = form->ListenPort(); }, 5s);
        return port;
    }
    void Tick() {
        Press([&] {
            form->SysTimerTimer();
            form->CntTimerTimer();
        });
    }
    // A client past the handshake and logged in as `id`.
    std::unique_ptr<AppTestClient> Login(const std::string& id, const char* expectCode) {
        auto c = std::make_unique<AppTestClient>();
        EXPECT_TRUE(c->Connect(Port()));
        EXPECT_TRUE(c->Handshake());
        EXPECT_TRUE(c->WaitText("AUTHOK", 5s));
        c->Request(R"({"cmd":"LOGIN","usrid":")" + id + R"(","pass":"p","gcode":"G"})");
        auto reply = c->WaitText("\"LOGIN\"", 5s);
        EXPECT_TRUE(reply && reply->find(expectCode) != std::string::npos)
            << (reply ? *reply : "no reply");
        return c;
    }

    ControlLoop loop;
    std::unique_ptr<TMainForm> form;
};

TEST_F(MainFormFixture, CountersFollowConnectionsRequestsAndTraffic) {
    Press([&] { form->StartBtnClick(); });
    ASSERT_TRUE(LogHas("Start"));
    ASSERT_NE(Port(), 0);

    auto kim = Login("kim", "E000");
    EXPECT_TRUE(Eventually([&] { return form->View().conLabel == 1; }));
    // The request is logged with its password hidden.
    EXPECT_TRUE(LogHas(R"({"cmd":"LOGIN","usrid":"kim","pass":"***","gcode":"G"})"));

    Tick();
    TMainFormView v = form->View();
    EXPECT_EQ(v.netConCnt, 1);
    EXPECT_EQ(v.processCnt, 1);
    EXPECT_EQ(v.roomCnt, 0);
    TAppMetrics m = form->Metrics();
    EXPECT_EQ(m.connections, 1);
    EXPECT_EQ(m.requests, 1);
    EXPECT_EQ(m.users, 1);
    EXPECT_GT(m.bytesIn, 0u);
    // Sent bytes are counted when the send returns, which may be after the client read them.
    EXPECT_TRUE(Eventually([&] {
        Tick();
        return form->Metrics().bytesOut > 0u;
    }));

    // A closed connection logs its user out through the disconnect event.
    kim.reset();
    EXPECT_TRUE(Eventually([&] { return form->View().conLabel == 0; }));
    EXPECT_TRUE(Eventually([&] {
        Tick();
        return form->Metrics().users == 0;
    }));
}

TEST_F(MainFormFixture, StopKeepsTheLoginsUntilTheNextStartBeginsEmpty) {
    Press([&] { form->StartBtnClick(); });
    auto kim = Login("kim", "E000");
    ASSERT_TRUE(Eventually([&] { return form->View().conLabel == 1; }));
    uint64_t bytesBefore = form->Metrics().bytesIn;

    Press([&] { form->StopBtnClick(); });
    auto lines = windowlog::Snapshot();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Disconnect All connection");
    EXPECT_EQ(lines.back(), "Stop");
    EXPECT_FALSE(kim->NextText(2s).has_value());  // closed by the server

    Tick();
    TMainFormView v = form->View();
    EXPECT_EQ(v.netConCnt, 0);
    // No connection survives STOP: the count says so although the disconnect event
    // was detached (the users stay logged in, below).
    EXPECT_EQ(v.conLabel, 0);
    EXPECT_EQ(form->Metrics().connections, 0);
    EXPECT_FALSE(form->Metrics().listening);
    EXPECT_TRUE(v.stopEnabled);
    EXPECT_EQ(form->Metrics().users, 1);
    EXPECT_GE(form->Metrics().bytesIn, bytesBefore);  // traffic of a freed server still counts

    // No connection survived the STOP, so the next START begins with an empty lobby and the
    // same ID logs in again.
    Press([&] { form->StartBtnClick(); });
    Tick();
    EXPECT_EQ(form->Metrics().users, 0);
    auto again = Login("kim", "E000");
}

TEST_F(MainFormFixture, ViewLogSwitchesTheOptionalLines) {
    Press([&] { form->StartBtnClick(); });
    AppTestClient quiet;
    ASSERT_TRUE(quiet.Connect(Port()));
    ASSERT_TRUE(quiet.Handshake());
    ASSERT_TRUE(quiet.WaitText("AUTHOK", 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(LogHas("client authenticated"));
    EXPECT_FALSE(LogHasPrefix("sent "));

    Press([&] { form->SetViewLog(true); });
    EXPECT_TRUE(form->View().viewLog);
    AppTestClient loud;
    ASSERT_TRUE(loud.Connect(Port()));
    ASSERT_TRUE(loud.Handshake());
    ASSERT_TRUE(loud.WaitText("AUTHOK", 5s));
    EXPECT_TRUE(Eventually([] { return LogHas("client authenticated"); }));
    EXPECT_TRUE(Eventually([] { return LogHasPrefix("sent "); }));
}

TEST_F(MainFormFixture, ButtonSequencesWriteTheWindowsTexts) {
    struct Step {
        const char* name;
        std::function<void(TMainForm&)> press;
        std::vector<std::string> lines;
    };
    std::vector<Step> steps = {
        {"STOP before START",
         [](TMainForm& f) { f.StopBtnClick(); },
         {"Disconnect All connection", "Stop"}},
        {"HALT without server", [](TMainForm& f) { f.Button2Click(); }, {"End"}},
        {"START after HALT", [](TMainForm& f) { f.StartBtnClick(); }, {"Start"}},
        {"START twice", [](TMainForm& f) { f.StartBtnClick(); }, {"Already, Started"}},
        {"HALT while running", [](TMainForm& f) { f.Button2Click(); }, {"End"}},
        {"START after HALT again", [](TMainForm& f) { f.StartBtnClick(); }, {"Start"}},
    };
    for (const auto& step : steps) {
        windowlog::Clear();
        Press([&] { step.press(*form); });
        EXPECT_EQ(windowlog::Snapshot(), step.lines) << step.name;
    }
    Press([&] { form->Button1Click(); });
    EXPECT_TRUE(windowlog::Snapshot().empty());
}

}  // namespace
}  // namespace tessil
