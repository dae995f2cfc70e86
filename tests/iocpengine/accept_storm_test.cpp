// Accepting over loopback: a storm of simultaneous connects is admitted whole, and with
// the descriptor table full the server sheds the excess with one log line, uses no CPU
// while it waits, keeps serving its clients and admits again once descriptors are free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "iocpengine/EngineStats.h"
#include "protocol/MsgFrame.h"
#include "tests/common/Eventually.h"
#include "tests/common/MsgServerHarness.h"
#include "tests/common/RawSocket.h"

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using test::MsgServerHarness;
using test::RawSocket;

int OpenDescriptors() {
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// CPU seconds this process used so far (every thread).
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Raises the soft descriptor limit for the test and puts it back afterwards.
class DescriptorLimit {
  public:
    DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    bool Set(rlim_t soft) {
        rlimit l = saved_;
        l.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
        return setrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur == soft;
    }
    void Restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    rlimit saved_{};
};

TEST(AcceptStorm, FiveHundredSimultaneousConnectsAreAllAdmitted) {
    DescriptorLimit fds;
    if (!fds.Set(OpenDescriptors() + 1200)) GTEST_SKIP() << "descriptor limit too low";
    MsgServerHarness h;
    constexpr int kClients = 500;
    std::vector<int> socks;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(h.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Every connect is issued before any is answered: the accept queue fills at once.
    for (int i = 0; i < kClients; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socks.push_back(fd);
    }
    EXPECT_TRUE(h.WaitUntil([&] { return h.connected.size() == kClients; }, 20s))
        << h.Locked([&] { return h.connected.size(); });
    const std::string hb = EncodeFrame(mtHeartbeat, {});
    for (int fd : socks) {
        int flags = 0;
        ioctl(fd, FIONBIO, &flags);
        ASSERT_EQ(send(fd, hb.data(), hb.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hb.size()));
    }
    for (int fd : socks) {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[kHeaderSize];
        EXPECT_EQ(recv(fd, buf, sizeof buf, MSG_WAITALL), static_cast<ssize_t>(kHeaderSize));
        close(fd);
    }
}

TEST(AcceptStorm, OutOfDescriptorsShedsIdlesAndResumes) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens descriptors of its own to check memory (a pipe), so a
    // full table makes it report objects it could not inspect; this test needs a plain build.
    GTEST_SKIP() << "needs a build without AddressSanitizer";
#endif
    DescriptorLimit fds;
    MsgServerHarness h;
    RawSocket served;
    ASSERT_TRUE(served.Connect(h.Port()));
    ASSERT_TRUE(h.WaitUntil([&] { return h.connected.size() == 1; }));
    // Client sockets made first; then the table is closed to two more descriptors, so
    // the server can take one connection (two descriptors here: both ends live in this
    // process) and must shed the rest.
    std::vector<int> excess;
    for (int i = 0; i < 20; ++i) excess.push_back(socket(AF_INET, SOCK_STREAM, 0));
    const uint64_t shed0 = enginestats::Counters().acceptsShed.load();
    ASSERT_TRUE(fds.Set(OpenDescriptors() + 2));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(h.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int closedByServer = 0;
    for (int fd : excess) {
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        timeval tv{0, 500000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The shedding runs on the server's workers: let it happen before the reads below
    // look for it, however slow the machine.
    Eventually([&] { return enginestats::Counters().acceptsShed.load() - shed0 >= 15; });
    for (int fd : excess) {
        char b;
        const ssize_t r = recv(fd, &b, 1, 0);
        closedByServer += r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ? 1 : 0;
    }
    // The two free descriptors admit a connection or so; the rest are taken and closed.
    EXPECT_GE(closedByServer, 15);
    EXPECT_EQ(enginestats::Counters().acceptsShed.load() - shed0,
              static_cast<uint64_t>(closedByServer));

    // Waiting costs no CPU (no retry loop), and the connected client is still served.
    const double cpu0 = CpuSeconds();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(CpuSeconds() - cpu0, 0.1);
    ASSERT_TRUE(served.SendFrame(mtHeartbeat, ""));
    EXPECT_TRUE(served.ReadFrame());

    fds.Restore();
    for (int fd : excess) close(fd);
    RawSocket later;
    ASSERT_TRUE(later.Connect(h.Port()));
    ASSERT_TRUE(later.SendFrame(mtHeartbeat, ""));
    EXPECT_TRUE(later.ReadFrame()) << "admitted again once descriptors are free";
    // The engine log may be written by its own thread: give the line a moment.
    auto count = [&](const std::string& log) {
        size_t n = 0;
        for (size_t p = log.find("Out of descriptors"); p != std::string::npos;
             p = log.find("Out of descriptors", p + 1))
            ++n;
        return n;
    };
    std::string log;
    Eventually([&] {
        log = h.EngineLog();
        return count(log) != 0;
    });
    const size_t lines = count(log);
    // One line for the burst, never one per refusal; the log writer keeps its file open,
    // so the line is written although the table was full.
    EXPECT_EQ(lines, 1u) << log;
}

}  // namespace
}  // namespace tessil
