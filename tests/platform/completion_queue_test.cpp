// The epoll completion queue: posted packets and the wake-up they cause, receive/send/accept
// emulation, read-ahead, close completing pending operations, and stale handles after a
// close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/CompletionQueue.h"
#include "platform/Errors.h"

namespace tessil::platform {
namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
};

Packet MustGet(CompletionQueue& q, uint32_t timeoutMs = 2000) {
    Packet p;
    EXPECT_TRUE(q.Get(p, timeoutMs));
    return p;
}

// An operation over a buffer of its own.
template <size_t N>
struct OneBuffer {
    char buf[N];
    iovec iov{buf, N};
    Overlapped ov;
    OneBuffer() {
        ov.iov = &iov;
        ov.iovCount = 1;
    }
    OneBuffer(const OneBuffer&) = delete;
    OneBuffer& operator=(const OneBuffer&) = delete;
};

TEST(CompletionQueue, PostedPacketsComeBackWhole) {
    CompletionQueue q;
    int x;
    q.Post(7, 9, &x, 0);
    q.Post(0xFFFFFFFEu, 0, &x, EPIPE);
    Packet p = MustGet(q);
    EXPECT_EQ(p.count, 7u);
    EXPECT_EQ(p.key, 9u);
    EXPECT_EQ(p.pointer, &x);
    EXPECT_EQ(p.error, 0);
    p = MustGet(q);
    EXPECT_EQ(p.count, 0xFFFFFFFEu);
    EXPECT_EQ(p.error, EPIPE);
}

TEST(CompletionQueue, EveryPacketPostedFromAnotherThreadWakesAWaitingWorker) {
    // Bursts posted while the worker waits for readiness: one signal wakes it for a whole
    // burst, and the next burst, after it waited again, must signal again.
    CompletionQueue q;
    constexpr int kBursts = 50, kPerBurst = 20;
    std::atomic<int> waiting{0};
    std::thread poster([&] {
        for (int b = 0; b < kBursts; ++b) {
            while (waiting.load() <= b) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the worker is in its wait
            for (int i = 0; i < kPerBurst; ++i)
                q.Post(static_cast<uint32_t>(b * kPerBurst + i), 0, nullptr);
        }
    });
    q.BindWorker();
    for (int b = 0; b < kBursts; ++b) {
        waiting.store(b + 1);
        for (int i = 0; i < kPerBurst; ++i) {
            Packet p;
            ASSERT_TRUE(q.Get(p, 5000)) << "burst " << b << ", packet " << i;
            EXPECT_EQ(p.count, static_cast<uint32_t>(b * kPerBurst + i));
        }
    }
    q.UnbindWorker();
    poster.join();
}

TEST(CompletionQueue, GetTimesOutWhenNothingArrives) {
    CompletionQueue q;
    Packet p;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Get(p, 50));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 45);
    EXPECT_LT(ms, 1000);
}

TEST(CompletionQueue, AnIdleWorkerTakesThePollersPlaceWhenThePollerTimesOut) {
    // Idle workers do not look for the poller's place on their own: the poller wakes one
    // when it leaves, here on its time-out, and readiness that comes after reaches it.
    CompletionQueue q;
    Pair s;
    SocketHandle h = q.Associate(s.a, 5);
    OneBuffer<8> r;
    q.Recv(h, &r.ov);  // nothing to read: waits for readiness
    std::thread poller([&] {
        Packet p;
        EXPECT_FALSE(q.Get(p, 100));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the poller is in its wait
    std::atomic<bool> got{false};
    std::thread follower([&] {
        Packet p;
        // Long past the poller's time-out: a follower left asleep fails here.
        got.store(q.Get(p, 10000) && p.pointer == &r.ov && p.count == 3);
    });
    poller.join();
    EXPECT_EQ(write(s.b, "abc", 3), 3);
    follower.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(q.Close(h));
}

TEST(CompletionQueue, ReceiveWaitsForDataAndReadsAheadBeyondItsBuffer) {
    CompletionQueue q;
    Pair s;
    SocketHandle h = q.Associate(s.a, 42);
    OneBuffer<4> r;
    std::string spill;
    r.ov.spill = &spill;
    q.Recv(h, &r.ov);
    Packet p;
    EXPECT_FALSE(q.Get(p, 20));  // nothing to read yet: pending
    ASSERT_EQ(write(s.b, "abcdefgh", 8), 8);
    p = MustGet(q);
    EXPECT_EQ(p.pointer, &r.ov);
    EXPECT_EQ(p.key, 42u);
    EXPECT_EQ(p.count, 4u);
    EXPECT_EQ(std::string(r.buf, 4), "abcd");
    EXPECT_EQ(spill, "efgh");
    // End of stream completes a receive with zero bytes.
    close(s.b);
    r.ov.spill = nullptr;
    q.Recv(h, &r.ov);
    p = MustGet(q);
    EXPECT_EQ(p.count, 0u);
    EXPECT_EQ(p.error, 0);
    EXPECT_TRUE(q.Close(h));
}

TEST(CompletionQueue, SecondPendingReceiveIsRefused) {
    CompletionQueue q;
    Pair s;
    SocketHandle h = q.Associate(s.a, 1);
    char buf[4];
    iovec iov{buf, sizeof buf};
    Overlapped a, b;
    a.iov = b.iov = &iov;
    a.iovCount = b.iovCount = 1;
    q.Recv(h, &a);
    q.Recv(h, &b);
    Packet p = MustGet(q);
    EXPECT_EQ(p.pointer, &b);
    EXPECT_EQ(p.error, EALREADY);
    q.Close(h);
    p = MustGet(q);
    EXPECT_EQ(p.pointer, &a);
    close(s.b);
}

TEST(CompletionQueue, CloseAbortsPendingOperationsAndStaleHandlesFailSafely) {
    CompletionQueue q;
    Pair s;
    SocketHandle h = q.Associate(s.a, 1);
    EXPECT_EQ(q.OpenSockets(), 1);
    OneBuffer<8> r;
    q.Recv(h, &r.ov);
    EXPECT_TRUE(q.Close(h));
    EXPECT_FALSE(q.Close(h));
    Packet p = MustGet(q);
    EXPECT_EQ(p.pointer, &r.ov);
    EXPECT_EQ(p.error, kErrOperationAborted);
    EXPECT_EQ(q.OpenSockets(), 0);
    EXPECT_EQ(q.Fd(h), -1);

    // A new socket may reuse the slot; the old handle must not reach it.
    Pair t;
    SocketHandle h2 = q.Associate(t.a, 2);
    EXPECT_EQ(h2.slot, h.slot);
    OneBuffer<8> late;
    q.Send(h, &late.ov);
    p = MustGet(q);
    EXPECT_EQ(p.pointer, &late.ov);
    EXPECT_TRUE(IsNotSocketError(p.error));
    char one = 'z';
    iovec oneIov{&one, 1};
    Overlapped good;
    good.iov = &oneIov;
    good.iovCount = 1;
    q.Send(h2, &good);
    p = MustGet(q);
    EXPECT_EQ(p.pointer, &good);
    EXPECT_EQ(p.count, 1u);
    char got = 0;
    EXPECT_EQ(read(t.b, &got, 1), 1);
    EXPECT_EQ(got, 'z');
    q.Close(h2);
    close(s.b);
    close(t.b);
}

// Sends `data` from its start until one send stays pending (left in `ov`, over `iov`);
// returns the bytes the completed sends took.
size_t SendUntilOneWaits(CompletionQueue& q, const SocketHandle& h, std::string& data, iovec& iov,
                         Overlapped& ov) {
    size_t sent = 0;
    Packet p;
    for (int i = 0; i < 1000; ++i) {
        iov = iovec{data.data() + sent, data.size() - sent};
        ov.iov = &iov;
        ov.iovCount = 1;
        q.Send(h, &ov);
        if (!q.Get(p, 50)) return sent;
        EXPECT_EQ(p.error, 0);
        sent += p.count;
    }
    ADD_FAILURE() << "a send never had to wait";
    return sent;
}

// Takes over the socket with a send buffer small enough that a send soon has to wait.
SocketHandle AssociateWithSmallSendBuffer(CompletionQueue& q, int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return q.Associate(fd, 1);
}

void ReadExactly(int fd, size_t bytes) {
    std::string sink(1 << 20, '\0');
    for (size_t done = 0; done < bytes;) {
        ssize_t n = read(fd, sink.data(), sink.size());
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
}

TEST(CompletionQueue, SendResumesWhenThePeerDrains) {
    CompletionQueue q;
    Pair s;
    SocketHandle h = AssociateWithSmallSendBuffer(q, s.a);
    std::string big(1 << 20, 'x');
    iovec iov{};
    Overlapped ov;
    ReadExactly(s.b, SendUntilOneWaits(q, h, big, iov, ov));
    Packet p = MustGet(q);
    EXPECT_EQ(p.pointer, &ov);
    EXPECT_GT(p.count, 0u);
    q.Close(h);
    close(s.b);
}

// A socket's readiness is watched one direction at a time, as operations first wait: a
// receive and a send waiting together must each complete on their own readiness, whichever
// began to wait first.
TEST(CompletionQueue, ReceiveAndSendWaitingTogetherEachCompleteOnTheirReadiness) {
    for (bool receiveFirst : {true, false}) {
        SCOPED_TRACE(receiveFirst ? "receive waits first" : "send waits first");
        CompletionQueue q;
        Pair s;
        SocketHandle h = AssociateWithSmallSendBuffer(q, s.a);
        OneBuffer<16> in;
        std::string big(1 << 20, 'x');
        iovec outIov{};
        Overlapped sendOv;
        size_t sent = 0;
        Packet p;
        if (!receiveFirst) sent = SendUntilOneWaits(q, h, big, outIov, sendOv);
        q.Recv(h, &in.ov);
        ASSERT_FALSE(q.Get(p, 20));
        if (receiveFirst) sent = SendUntilOneWaits(q, h, big, outIov, sendOv);
        ASSERT_EQ(write(s.b, "hi", 2), 2);
        p = MustGet(q);
        EXPECT_EQ(p.pointer, &in.ov);
        EXPECT_EQ(p.count, 2u);
        ReadExactly(s.b, sent);
        p = MustGet(q);
        EXPECT_EQ(p.pointer, &sendOv);
        EXPECT_GT(p.count, 0u);
        q.Close(h);
        close(s.b);
    }
}

TEST(CompletionQueue, AcceptCompletesWithTheNewConnectionAndItsPeer) {
    CompletionQueue q;
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lst, 4), 0);
    ASSERT_EQ(getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SocketHandle h = q.Associate(lst, 0);
    Overlapped ov;
    q.Accept(h, &ov);
    Packet p;
    EXPECT_FALSE(q.Get(p, 20));
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    p = MustGet(q);
    EXPECT_EQ(p.error, 0);
    ASSERT_GE(ov.acceptedFd, 0);
    EXPECT_EQ(ov.peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    close(ov.acceptedFd);
    // Closing the listening socket ends a pending accept with an error.
    Overlapped again;
    q.Accept(h, &again);
    q.Close(h);
    p = MustGet(q);
    EXPECT_EQ(p.pointer, &again);
    EXPECT_EQ(p.error, kErrOperationAborted);
    close(c);
}

}  // namespace
}  // namespace tessil::platform
