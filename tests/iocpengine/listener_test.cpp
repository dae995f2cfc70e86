// The TCP listener over real loopback sockets: accepting into registered channels with
// the listener's socket options, the switch-off that waits for its pending accept, a port
// in use, and address checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iocpengine/DnException.h"
#include "iocpengine/DnTcpListener.h"
#include "tests/common/RawSocket.h"
#include "tests/iocpengine/support/EngineTestKit.h"

namespace tessil {
namespace {

using namespace std::chrono_literals;

// Runs a listener against real clients while a reactor and an executor handle the accepts. The
// fixture wires these, a logger and an incoming handler into the listener before a test switches
// it on, and port 0 lets the system pick a free port that BoundPort then reports. The handler
// appends each peer to a vector under a mutex, and tests poll the vector's size to learn that a
// connection has been handled. The logger keeps its lines under a mutex of its own and hands out a
// copy, so a test can search them while the engine may still be logging.
class CapturingLogger : public TDnAbstractLogger {
  public:
    void LogMsg(TDnLogLevel level, std::string_view msg) override {
        if (level > MinLevel()) return;
        std::lock_guard lock(mu_);
        lines_.emplace_back(msg);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

struct ListenerFixture : ::testing::Test {
    ListenerFixture() {
        logger.SetMinLevel(llCritical);
        listener.SetReactor(&engine.reactor());
        listener.SetExecutor(&engine.executor);
        listener.SetLogger(&logger);
        listener.SetPort(0);
        listener.SetOnIncoming([this](TDnThreadContext*, TDnTcpChannel* ch) {
            std::lock_guard lock(mu);
            peers.push_back(ch->RemoteAddr() + ":" + std::to_string(ch->RemotePort()));
        });
    }
    // No accept completion runs once the switch-off has returned.
    ~ListenerFixture() override { listener.SetActive(false); }
    size_t Accepted() {
        std::lock_guard lock(mu);
        return peers.size();
    }
    // Polls for up to about 5 seconds (500 sleeps of 10 ms). The count is read once more at the
    // end, so an accept during the last sleep still counts.
    bool WaitAccepted(size_t n) {
        for (int i = 0; i < 500 && Accepted() < n; ++i) std::this_thread::sleep_for(10ms);
        return Accepted() >= n;
    }

    // Declared before the listener and so destroyed after it, because the listener is given
    // pointers to the reactor, the executor and the logger.
    testkit::RunningReactor engine;
    CapturingLogger logger;
    TDnTcpListener listener;
    // This mutex and the vector below are destroyed before the listener, so the switch-off in the
    // destructor body must end the handler's use of them first.
    std::mutex mu;
    std::vector<std::string> peers;
};

// A client's own port is the remote port the server sees, which makes this string comparable with
// an entry in peers. Only the port is looked up; the address is fixed because the clients connect
// over loopback.
std::string LocalEnd(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST_F(ListenerFixture, AcceptsEveryConnectionIntoARegisteredChannel) {
    listener.SetActive(true);
    ASSERT_TRUE(listener.Active());
    ASSERT_NE(listener.BoundPort(), 0);
    std::vector<test::RawSocket> clients(5);
    for (auto& c : clients) ASSERT_TRUE(c.Connect(listener.BoundPort()));
    ASSERT_TRUE(WaitAccepted(clients.size()));
    EXPECT_EQ(engine.reactor().GetChannelCount(), 5);
    std::lock_guard lock(mu);
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(peers[i], LocalEnd(clients[i].fd()));
}

TEST_F(ListenerFixture, AcceptedSocketsCarryTheNagleAndKeepAliveSettingsAlsoWhenChangedWhileOn) {
    std::vector<std::pair<int, int>> options;  // TCP_NODELAY, SO_KEEPALIVE per accepted socket
    // Replaces the fixture's handler, so it must also add to peers, even if only an empty string,
    // or WaitAccepted would never see the connection.
    listener.SetOnIncoming([this, &options](TDnThreadContext*, TDnTcpChannel* ch) {
        auto get = [&](int level, int name) {
            int v = -1;
            socklen_t len = sizeof v;
            ::getsockopt(ch->SocketHandle(), level, name, &v, &len);
            return v != 0 ? 1 : 0;
        };
        std::lock_guard lock(mu);
        options.emplace_back(get(IPPROTO_TCP, TCP_NODELAY), get(SOL_SOCKET, SO_KEEPALIVE));
        peers.emplace_back();
    });
    // (UseNagle, KeepAlive) before each connection; the first pair is set before switching on.
    const std::vector<std::pair<bool, bool>> settings = {
        {false, true}, {true, false}, {false, false}, {true, true}};
    std::vector<test::RawSocket> clients(settings.size());
    for (size_t i = 0; i < settings.size(); ++i) {
        listener.SetUseNagle(settings[i].first);
        listener.SetKeepAlive(settings[i].second);
        if (i == 0) listener.SetActive(true);
        ASSERT_TRUE(clients[i].Connect(listener.BoundPort()));
        // Waiting here keeps the next pair of settings from being applied before this connection
        // has been accepted and its options read.
        ASSERT_TRUE(WaitAccepted(i + 1));
    }
    std::lock_guard lock(mu);
    for (size_t i = 0; i < settings.size(); ++i) {
        // The sense is inverted: Nagle on means TCP_NODELAY off. The first pair {false, true} must
        // therefore read back as (1, 1).
        EXPECT_EQ(options[i].first, settings[i].first ? 0 : 1) << "connection " << i;
        EXPECT_EQ(options[i].second, settings[i].second ? 1 : 0) << "connection " << i;
    }
}

TEST_F(ListenerFixture, SwitchOffWaitsForThePendingAcceptAndCanSwitchOnAgain) {
    listener.SetActive(true);
    uint16_t first = listener.BoundPort();
    listener.SetActive(false);
    EXPECT_FALSE(listener.Active());
    EXPECT_TRUE(listener.WaitForShutdown(0));  // already complete when SetActive returned
    auto lines = logger.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // A result of 0 from rfind means the line starts with this text; the error code after it is
    // left open.
    EXPECT_EQ(lines[0].rfind("Failed to AcceptEx. Error code is ", 0), 0u) << lines[0];
    test::RawSocket refused;
    EXPECT_FALSE(refused.Connect(first));

    listener.SetActive(true);
    test::RawSocket c;
    // The port is still set to 0, so the second switch-on may get another number and BoundPort has
    // to be read again.
    ASSERT_TRUE(c.Connect(listener.BoundPort()));
    EXPECT_TRUE(WaitAccepted(1));
}

TEST_F(ListenerFixture, PortInUseRaisesTheSystemErrorAndLeavesNothingOpen) {
    listener.SetActive(true);
    TDnTcpListener second;
    second.SetReactor(&engine.reactor());
    second.SetExecutor(&engine.executor);
    second.SetPort(listener.BoundPort());
    // Counted after both listeners exist and just before the attempt, so a socket left open by the
    // failed bind would show up as a difference.
    int fdsBefore = test::CountOpenFds();
    try {
        second.SetActive(true);
        FAIL() << "binding a port in use must raise";
    } catch (const EDnException& e) {
        EXPECT_EQ(e.ErrorCode(), ErrWin32);
        EXPECT_EQ(e.ErrorSubCode(), EADDRINUSE);
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(test::CountOpenFds(), fdsBefore);
    second.SetActive(false);  // a later switch-off completes at once
}

TEST_F(ListenerFixture, FailingChannelFactoryIsLoggedAndAPlainChannelIsUsed) {
    listener.SetOnCreateChannel(
        [](TDnThreadContext*, int, const sockaddr_in&, TDnTcpReactor*, TDnTcpChannel*&) {
            throw std::runtime_error("factory failed");
        });
    listener.SetActive(true);
    test::RawSocket c;
    ASSERT_TRUE(c.Connect(listener.BoundPort()));
    ASSERT_TRUE(WaitAccepted(1));
    // The log is read without a further wait, which relies on the factory's failure being logged
    // before the incoming handler adds the peer.
    auto lines = logger.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "factory failed"), lines.end());
}

TEST(Listener, OnlyDottedIpv4AddressesAreKept) {
    TDnTcpListener l;
    EXPECT_EQ(l.Address(), "0.0.0.0");
    EXPECT_EQ(l.Port(), 7080);
    EXPECT_EQ(l.BackLog(), 5);
    l.SetAddress("localhost");
    EXPECT_EQ(l.Address(), "0.0.0.0");
    l.SetAddress("127.0.0.1");
    EXPECT_EQ(l.Address(), "127.0.0.1");
    l.SetAddress("300.1.1.1");
    EXPECT_EQ(l.Address(), "127.0.0.1");
}

}  // namespace
}  // namespace tessil
