// Tests of the non-blocking lobby client against a scripted fake server over loopback: what
// a hostile or silent peer can make it hold or wait for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "client/AsyncLobbyClient.h"
#include "protocol/ClientProtocol.h"
#include "protocol/MsgFrame.h"
#include "protocol/TextUtils.h"
#include "support/FakeServer.h"

namespace tessil {
namespace {

using testing::FakeConn;
using testing::FakeServer;
using namespace std::chrono_literals;
using State = AsyncLobbyClient::State;

// Polls like a game loop until done() or a bound that only catches a hang.
template <class Done>
bool loopUntil(AsyncLobbyClient& c, Done done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        c.PollFor(5ms);
    }
    return done();
}

// Reads the client's handshake and accepts it with the verdict and AUTHOK.
void acceptHandshake(FakeConn& c) {
    if (c.ReadFrame().type != mtHandshake) throw std::runtime_error("expected the handshake");
    c.SendFrame(mtHandshake, AuthOkStr);
    c.SendFrame(mtData, EncodeStr(kAuthOkMsg));
}

AsyncLobbyClient::Options optionsFor(const FakeServer& server) {
    AsyncLobbyClient::Options opt;
    opt.port = server.Port();
    opt.firstRetry = 60s;  // one attempt in these tests
    return opt;
}

// A peer that accepts and then stays silent, before the verdict or after LOGIN, fails the
// attempt at the time-out, so the back-off and the next attempt take over.
TEST(AsyncLobbyClient, SilentHandshakeOrLoginFailsTheAttempt) {
    struct Case {
        bool answerHandshake;
        std::string why;
    };
    for (const Case& c : {Case{false, "handshake timed out"}, Case{true, "login timed out"}}) {
        FakeServer server([&](FakeConn& conn) {
            if (c.answerHandshake) {
                acceptHandshake(conn);
                if (conn.ReadFrame().type != mtData) throw std::runtime_error("expected LOGIN");
            }
            if (!conn.WaitPeerClose()) throw std::runtime_error("the client did not give up");
        });
        AsyncLobbyClient::Options opt = optionsFor(server);
        opt.usrid = "kim";
        // Long enough that the answered handshake is never what times out.
        opt.setupTimeout = 1s;
        AsyncLobbyClient client(opt);
        std::string why;
        client.OnState([&](State s, const std::string& w) {
            if (s == State::Waiting) why = w;
        });
        client.Start();
        EXPECT_TRUE(loopUntil(client, [&] { return client.GetState() == State::Waiting; }))
            << c.why;
        EXPECT_EQ(why, c.why);
        client.Stop();
        EXPECT_EQ(server.Finish(), "") << c.why;
    }
}

// A peer that keeps sending must not keep one Poll() reading: each call takes a bounded
// share of what is queued, and the rest arrives, complete and in order, over later calls.
TEST(AsyncLobbyClient, PollReadsABoundedShareOfAFlood) {
    const std::string frame =
        EncodeFrame(mtData, EncodeStr(MakeMsgForClient("EV", code::E000, "x")));
    const size_t count = (1u << 20) / frame.size();
    std::string flood;
    for (size_t i = 0; i < count; ++i) flood += frame;
    FakeServer server([&](FakeConn& conn) {
        acceptHandshake(conn);
        if (conn.ReadFrame().type != mtData) throw std::runtime_error("expected GO");
        conn.Send(flood);
        conn.WaitPeerClose();
    });
    AsyncLobbyClient client(optionsFor(server));
    size_t events = 0;
    client.OnReply([&](const Reply& r) { events += r.cmd == "EV"; });
    client.Start();
    ASSERT_TRUE(loopUntil(client, [&] { return client.GetState() == State::Ready; }));
    // Room for the whole flood in the client's receive queue, so that one unbounded read
    // loop would take all of it in one call.
    const int rcvbuf = 8 << 20;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    client.SendCommand("GO");
    client.Poll();
    int queued = 0;
    for (int i = 0; i < 500 && queued < static_cast<int>(flood.size()); ++i) {
        ::poll(nullptr, 0, 10);
        ::ioctl(client.Fd(), FIONREAD, &queued);
    }
    if (queued < static_cast<int>(flood.size())) {
        client.Stop();
        GTEST_SKIP() << "the kernel queues only " << queued << " of " << flood.size()
                     << " bytes unread";
    }
    const int first = client.Poll();
    EXPECT_GT(first, 0);
    EXPECT_LE(static_cast<size_t>(first) * frame.size(), AsyncLobbyClient::kReadPerPoll);
    EXPECT_TRUE(loopUntil(client, [&] { return events == count; }));
    EXPECT_EQ(events, count);
    client.Stop();
    EXPECT_EQ(server.Finish(), "");
}

}  // namespace
}  // namespace tessil
