// Tests of the command-line client's session (its script mode) against a fake server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "client/CliSession.h"
#include "protocol/ClientProtocol.h"
#include "protocol/MsgFrame.h"
#include "protocol/TextUtils.h"
#include "support/FakeServer.h"

namespace tessil {
namespace {

using testing::FakeConn;
using testing::FakeServer;

// Runs a script through a pipe and returns the exit status and the printed lines.
std::pair<int, std::vector<std::string>> runScript(const std::string& target,
                                                   const std::string& script,
                                                   int64_t timeoutMs = 2000,
                                                   int64_t lingerMs = 50) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fds[1]);
    LobbyClient client;
    client.Connect(target);
    std::vector<std::string> lines;
    CliOptions opt;
    opt.timeoutMs = timeoutMs;
    opt.lingerMs = lingerMs;
    opt.timestamps = false;
    const int rc =
        RunCliLines(fds[0], client, opt, [&](const std::string& l) { lines.push_back(l); });
    ::close(fds[0]);
    return {rc, lines};
}

// Answers every data frame with a reply carrying its cmd, and every heartbeat.
void echoServer(FakeConn& c) {
    for (;;) {
        Frame f;
        try {
            f = c.ReadFrame();
        } catch (const std::exception&) {
            return;  // the client has gone
        }
        if (f.type == mtHeartbeat) c.SendFrame(mtHeartbeat, {});
        if (f.type != mtData) continue;
        TJsonObject doc;
        std::string text = GetStreamData(f.body), cmd;
        RemoveSpace(text);
        ParseJsonObject(DecodeStr(text), doc);
        GetJosnValue_Str(&doc, "cmd", cmd);
        c.SendFrame(mtData, EncodeStr(MakeMsgForClient(cmd, code::E000, "ok")));
        if (cmd == "LOGOUT") {
            c.Close();
            return;
        }
    }
}

// The cmd of a request frame.
std::string requestCmd(const Frame& f) {
    TJsonObject doc;
    std::string text = GetStreamData(f.body), cmd;
    RemoveSpace(text);
    ParseJsonObject(DecodeStr(text), doc);
    GetJosnValue_Str(&doc, "cmd", cmd);
    return cmd;
}

// A reply frame's body.
std::string replyBody(std::string_view cmd, std::string_view code, std::string_view data) {
    return EncodeStr(MakeMsgForClient(cmd, code, data));
}

TEST(CliSession, ScriptPrintsEveryFrameAndWaitsCountRepliesAlreadyPrinted) {
    FakeServer server(echoServer);
    // The sleep prints the LOGIN reply before "wait LOGIN" runs; the wait still counts it.
    const auto [rc, lines] = runScript(server.HostPort(),
                                       "LOGIN usrid=kim pass=1 gcode=G1\n"
                                       "sleep 100\n"
                                       "wait LOGIN\n"
                                       "heartbeat\n"
                                       "# comment\n"
                                       "{\"cmd\":\"USRLIST\"}\n"
                                       "wait usrlist\n");
    EXPECT_EQ(rc, 0);
    const std::vector<std::string> expected = {
        R"(>> {"cmd":"LOGIN","usrid":"kim","pass":1,"gcode":"G1"})",
        R"(<< {"cmd":"LOGIN","code":"E000","data":"ok"})",
        ">> heartbeat",
        "<< heartbeat",
        R"(>> {"cmd":"USRLIST"})",
        R"(<< {"cmd":"USRLIST","code":"E000","data":"ok"})",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(server.Finish(), "");
}

TEST(CliSession, FailedWaitStopsTheScript) {
    FakeServer server(echoServer);
    const auto [rc, lines] = runScript(server.HostPort(), "wait NOPE 100\nLOGIN usrid=never\n");
    EXPECT_EQ(rc, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "!! no NOPE within 100 ms");
    EXPECT_EQ(server.Finish(), "");
}

TEST(CliSession, ServerCloseEndsTheScriptCleanlyUnlessALineNeedsTheConnection) {
    {
        FakeServer server(echoServer);
        // The linger ends at the close, however late the close comes.
        const auto [rc, lines] =
            runScript(server.HostPort(), "LOGOUT usrid=kim\nwait LOGOUT\n", 2000, 10000);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lines.back(), "!! connection closed by the server");
    }
    {
        FakeServer server(echoServer);
        const auto [rc, lines] =
            runScript(server.HostPort(), "LOGOUT usrid=kim\nsleep 200\nheartbeat\n");
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(lines.back(), "!! connection closed by the server");
    }
}

// Other users' chat reaches a client with the cmd and code of its own chat request's
// reply: a request is answered only by its reply (the success text or another code), and
// the E024 before an E020 is not the reply either.
TEST(CliSession, ChatRequestIsAnsweredOnlyByItsOwnReply) {
    using Answer = std::pair<std::string_view, std::string>;  // code, data
    struct Case {
        std::string script;
        std::vector<std::vector<Answer>> answers;  // per request, in the request's cmd
        int rc;
    };
    const std::vector<Case> cases = {
        {"USRMSGALL roomNo=1 mesg=hi\n", {{{code::E000, "lee:hello"}}}, 1},
        {"USRMSGALL roomNo=1 mesg=hi\n",
         {{{code::E000, "lee:hello"}, {code::E000, std::string(text::MsgSent)}}},
         0},
        {"USRMSG usrid=lee mesg=hi\n", {{{code::E000, "메시지발송완료"}}}, 1},
        {"USRMSG usrid=lee mesg=hi\n", {{{code::E020, std::string(text::MsgNotSent)}}}, 0},
        {"USRDEF roomNo=1 mesg=hi\n", {{{code::E000, std::string(text::MsgSent)}}}, 1},
        {"USRDEF roomNo=1 mesg=hi\n", {{{code::E000, std::string(text::DefMsgSent)}}}, 0},
        // The E020 after an E024 answers the first request, not the second.
        {"USRMSGALL roomNo=1 mesg=a\nUSRMSGALL roomNo=1 mesg=b\n",
         {{{code::E024, std::string(text::MembersOnly)},
           {code::E020, std::string(text::MsgNotSent)}},
          {{code::E000, "lee:hello"}}},
         1},
    };
    for (const Case& c : cases) {
        FakeServer server([&](FakeConn& conn) {
            for (const auto& answer : c.answers) {
                const std::string cmd = requestCmd(conn.ReadFrame());
                for (const auto& [code, data] : answer)
                    conn.SendFrame(mtData, replyBody(cmd, code, data));
            }
            conn.WaitPeerClose();
        });
        const auto [rc, lines] = runScript(server.HostPort(), c.script, 1000);
        EXPECT_EQ(rc, c.rc) << c.script;
        if (c.rc != 0) {
            EXPECT_EQ(lines.back().rfind("!! no reply to USR", 0), 0u) << lines.back();
        }
        EXPECT_EQ(server.Finish(), "") << c.script;
    }
}

// At quit or the end of the script the session ends as soon as the last reply due is
// printed: the fake server sees the client close long before the session's time-out.
TEST(CliSession, EndsAtTheLastReplyDue) {
    for (const std::string script : {"USRLIST\nquit\n", "USRLIST\n"}) {
        FakeServer server([](FakeConn& conn) {
            const std::string cmd = requestCmd(conn.ReadFrame());
            // Late enough that the session is already waiting for it at the end.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            conn.SendFrame(mtData, replyBody(cmd, code::E000, "ok"));
            if (!conn.WaitPeerClose()) throw std::runtime_error("still waiting after the reply");
        });
        const auto [rc, lines] = runScript(server.HostPort(), script, 60000);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(lines.back(), R"(<< {"cmd":"USRLIST","code":"E000","data":"ok"})");
        EXPECT_EQ(server.Finish(), "") << script;
    }
}

// The cmds remembered for later waits are bounded in number and length.
TEST(CliSession, RemembersABoundedNumberOfShortCmds) {
    struct Case {
        std::string first;  // the cmd a later wait looks for
        size_t after;       // events that follow it
        int rc;
    };
    const std::string longest(kCliMaxCmdKept, 'C');
    const std::vector<Case> cases = {
        {"FIRST", kCliSeenKept - 1, 0},
        {"FIRST", kCliSeenKept, 1},
        {longest, 0, 0},
        {longest + "C", 0, 1},
    };
    for (const Case& c : cases) {
        FakeServer server([&](FakeConn& conn) {
            conn.SendFrame(mtData, replyBody(c.first, code::E000, ""));
            for (size_t i = 0; i < c.after; ++i)
                conn.SendFrame(mtData, replyBody("EV", code::E000, ""));
            // The verdict goes only after the handshake arrives, so every frame before it
            // has been printed (and remembered) when the handshake line ends, however the
            // frames were split between reads.
            conn.ReadFrame();
            conn.SendFrame(mtHandshake, "TAuthenticated ok");
            conn.WaitPeerClose();
        });
        // The wait then only looks back.
        const auto [rc, lines] =
            runScript(server.HostPort(), "handshake\nwait " + c.first + " 100\n");
        EXPECT_EQ(rc, c.rc) << c.first.size() << " " << c.after;
        EXPECT_EQ(server.Finish(), "");
    }
}

// Control characters from the network reach the output escaped, in every kind of frame;
// UTF-8 text stays as it is.
TEST(CliSession, PrintsNetworkTextWithControlsEscaped) {
    FakeServer server([](FakeConn& conn) {
        conn.SendFrame(mtHandshake, "T\x1b[2J");
        conn.SendFrame(mtData, EncodeStr("\x1b]0;PWNED\x07 방\r\n<< fake"));
        conn.SendFrame(mtClientListLast,
                       SerializeIdentity({"\x1b[31mred", "kim\xc2\x9b", "", "1"}));
        conn.SendFrame(mtData, replyBody("END", code::E000, ""));
        conn.WaitPeerClose();
    });
    const auto [rc, lines] = runScript(server.HostPort(), "wait END\n");
    EXPECT_EQ(rc, 0);
    const std::vector<std::string> expected = {
        "<< handshake: T\\x1b[2J",
        "<< \\x1b]0;PWNED\\x07 방\\x0d\\x0a<< fake",
        "<< clientlist last chunk: 18 bytes",
        "<<   id=\\x1b[31mred user=kim\\xc2\\x9b version=1",
        R"(<< {"cmd":"END","code":"E000","data":""})",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(server.Finish(), "");
}

}  // namespace
}  // namespace tessil
