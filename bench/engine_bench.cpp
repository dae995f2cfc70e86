// Engine benchmarks: completion-queue post-to-handler latency and packets per second,
// loopback round trips and bytes per second through a reactor echo, and the engine's
// memory per idle connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "iocpengine/DnExecutor.h"
#include "iocpengine/DnTcpReactor.h"
#include "iocpengine/DnTcpRequests.h"
#include "iocpengine/DnTimerEngine.h"

namespace tessil {
namespace {

// A listening loopback socket on a free port; addr receives its address.
int LoopbackListener(sockaddr_in& addr) {
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero here, so bind picks a free one; getsockname has to follow bind because
    // it writes the chosen port back into addr, which callers then connect to.
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The kernel completes loopback connects while they sit in this backlog, so one thread can
    // connect and only afterwards accept.
    listen(lst, 1024);
    getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);
    return lst;
}

// Members are destroyed in reverse order, so the executor outlives the reactor that was given its
// address. Benchmarks declare their Engine before the handlers and sockets that depend on it,
// which makes it the last to go.
struct Engine {
    explicit Engine(int workers) {
        // Worker count and executor are set before anything is activated, and the executor is
        // active before the reactor starts.
        reactor.SetThreadSize(workers);
        reactor.SetExecutor(&executor);
        executor.SetActive(true);
        reactor.SetActive(true);
    }
    ~Engine() { reactor.SetActive(false); }
    TDnSimpleExecutor executor;
    TDnTcpReactor reactor;
};

// One packet in flight: post, a worker runs the handler, the poster sees it.
void BM_PostToHandlerLatency(benchmark::State& state) {
    Engine e(static_cast<int>(state.range(0)));
    // Captured by reference and destroyed before the engine; the wait in the loop below is what
    // guarantees that no handler still has to touch it by then.
    std::atomic<uint64_t> handled{0};
    e.reactor.SetOnUserMessage(
        [&](TDnThreadContext*, TDnTcpChannel*, int32_t, void*) { handled.fetch_add(1); });
    uint64_t expected = 0;
    for (auto _ : state) {
        // No channel and no payload: the handler ignores its arguments, so only the queue and the
        // dispatch are measured.
        e.reactor.PostUserSignal(nullptr, 0, nullptr);
        ++expected;
        // Spins instead of sleeping, to keep the poster's own wake-up out of the figure. With one
        // packet outstanding the counter can never pass expected, so an exact comparison ends the
        // wait.
        while (handled.load(std::memory_order_acquire) != expected) {
        }
    }
}
// Wall-clock time is used because the work happens on worker threads, which the default CPU time
// of the posting thread would not show.
BENCHMARK(BM_PostToHandlerLatency)->Arg(1)->Arg(4)->UseRealTime();

// Packets posted from one thread and drained by the workers, in batches of 10000.
void BM_PostedPacketsPerSecond(benchmark::State& state) {
    Engine e(static_cast<int>(state.range(0)));
    std::atomic<uint64_t> handled{0};
    e.reactor.SetOnUserMessage([&](TDnThreadContext*, TDnTcpChannel*, int32_t, void*) {
        handled.fetch_add(1, std::memory_order_relaxed);
    });
    constexpr int kBatch = 10000;
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) e.reactor.PostUserSignal(nullptr, 0, nullptr);
        expected += kBatch;
        // Waits for the whole batch, so the posting and the draining of all 10000 packets are
        // inside the timed iteration. The target is cumulative: the third iteration waits for
        // 30000.
        while (handled.load(std::memory_order_acquire) != expected) {
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(expected));
}
BENCHMARK(BM_PostedPacketsPerSecond)->Arg(1)->Arg(4)->UseRealTime();

// Keeps one read going per channel: each completed read requests a write of the same bytes and
// then the next read. It has no fields, so one object can serve every channel and worker at once,
// but it must outlive the channels that carry its address.
class Echo : public IDnTcpReadHandler, public IDnTcpWriteHandler, public IDnTcpCloseHandler {
  public:
    void DoRead(TDnThreadContext*, TDnTcpChannel* ch, void*, const char* buf,
                uint32_t size) override {
        // The string is built from pointer and length, so zero bytes in the data are echoed too.
        // Requesting the write before the next read keeps the echoes of one channel in the order
        // of their input.
        ch->RunRequest(TDnTcpWriteRequest::CreateString(ch, nullptr, this, std::string(buf, size)));
        // The round trips depend on this read completing with whatever has arrived: a client sends
        // 64 bytes and waits for them, so a read that held out for all 16384 would stall both
        // sides.
        ch->RunRequest(TDnTcpReadRequest::CreateString(ch, nullptr, this, 16384, false));
    }
    // An error and an orderly end both lead to a close request and neither asks for another read,
    // which ends the channel's read cycle.
    void DoReadError(TDnThreadContext*, TDnTcpChannel* ch, void*, uint32_t) override { Close(ch); }
    void DoReadClose(TDnThreadContext*, TDnTcpChannel* ch, void*) override { Close(ch); }
    void DoWrite(TDnThreadContext*, TDnTcpChannel*, void*, const char*, uint32_t) override {}
    void DoWriteError(TDnThreadContext*, TDnTcpChannel*, void*, uint32_t) override {}
    void DoWriteStream(TDnThreadContext*, TDnTcpChannel*, void*, std::istream&) override {}
    void DoClose(TDnThreadContext*, TDnTcpChannel*, void*) override {}
    void DoCloseError(TDnThreadContext*, TDnTcpChannel*, void*, uint32_t) override {}

  private:
    void Close(TDnTcpChannel* ch) {
        ch->RunRequest(new TDnTcpCloseRequest(ch, nullptr, this, true));
    }
};

// Connected loopback clients whose server ends are echo channels of the engine.
struct EchoSetup {
    // Connects and accepts in lockstep, so the accepted socket always belongs to the client just
    // made, and fds[i] is the far end of the i-th channel.
    EchoSetup(Engine& e, Echo& echo, int clients) {
        sockaddr_in addr;
        int lst = LoopbackListener(addr);
        for (int i = 0; i < clients; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            sockaddr_in peer{};
            socklen_t plen = sizeof peer;
            int s = accept4(lst, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
            // Nothing here deletes the channel; it is handed to the reactor, and the engine frees
            // it after the client end closes.
            auto* ch = new TDnTcpChannel(&e.reactor, s, peer);
            e.reactor.PostChannel(ch);
            // Small echoes must not wait for delayed acknowledgements.
            ch->SetNagle(true);
            int one = 1;
            // The client end needs this as well, or a small message could be held back until
            // earlier data is acknowledged.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ch->RunRequest(TDnTcpReadRequest::CreateString(ch, nullptr, &echo, 16384, false));
            fds.push_back(c);
        }
        // Established connections do not depend on the listener, so it can go once the last client
        // is accepted.
        close(lst);
    }
    ~EchoSetup() {
        // Closing a client makes the pending read on its channel report the end, and Echo answers
        // with a close request. This needs the engine and the Echo alive, so an EchoSetup is
        // declared after both.
        for (int fd : fds) close(fd);
        usleep(50000);  // let the engine see the ends and free the channels
    }
    std::vector<int> fds;
};

// Sends one message and waits for as many bytes to return. The connection may carry only one
// message at a time, since the bytes are counted and not compared; `in` must have room for size
// bytes. A short send, an error or a closed peer gives false.
bool RoundTrip(int fd, const char* msg, size_t size, char* in) {
    if (send(fd, msg, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) return false;
    size_t got = 0;
    while (got < size) {
        // The echo may come back in pieces, for example 40 bytes and then 24, so each piece is
        // placed after the last until all 64 are there.
        ssize_t n = recv(fd, in + got, size - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Round trips of 64-byte messages: arg 0 = client threads (one connection each), arg 1 =
// engine workers.
void BM_LoopbackRoundTrips(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    Engine e(static_cast<int>(state.range(1)));
    Echo echo;
    EchoSetup setup(e, echo, clients);
    char msg[64];
    std::memset(msg, 'r', sizeof msg);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> others{0};
    std::vector<std::thread> extra;
    // Connection 0 belongs to the timed thread, so 8 clients mean 7 extra threads. Each descriptor
    // is captured by value at creation, as i changes while the threads run.
    for (int i = 1; i < clients; ++i)
        extra.emplace_back([&, fd = setup.fds[i]] {
            char in[64];
            while (!stop.load(std::memory_order_relaxed) && RoundTrip(fd, msg, sizeof msg, in))
                others.fetch_add(1, std::memory_order_relaxed);
        });
    char in[64];
    uint64_t mine = 0;
    for (auto _ : state) {
        if (!RoundTrip(setup.fds[0], msg, sizeof msg, in)) state.SkipWithError("echo failed");
        ++mine;
    }
    // Each extra thread finishes its current round trip before it sees the flag, so they are
    // joined while the echo still runs and before setup closes their sockets.
    stop = true;
    for (auto& t : extra) t.join();
    // Adds the round trips of all connections, so the rate is the engine's total and not that of
    // the timed client.
    state.SetItemsProcessed(static_cast<int64_t>(mine + others.load()));
}
BENCHMARK(BM_LoopbackRoundTrips)->Args({1, 1})->Args({1, 4})->Args({8, 4})->UseRealTime();

// The same round trips against a minimal single-threaded epoll echo server (level-
// triggered, read then write back), for comparison with the engine.
void BM_BaselineEpollRoundTrips(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    sockaddr_in addr;
    int lst = LoopbackListener(addr);
    std::vector<int> fds, servers;
    for (int i = 0; i < clients; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fds.push_back(c);
        // Non-blocking server ends keep a single slow connection from holding up the only server
        // thread.
        servers.push_back(accept4(lst, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Set on both ends, as in the engine's setup, so that delayed small packets do not distort
        // the comparison.
        setsockopt(servers.back(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    close(lst);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int s : servers) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = s;
        epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    }
    std::atomic<bool> stop{false};
    std::thread server([&] {
        char buf[65536];
        epoll_event evs[64];
        while (!stop.load(std::memory_order_relaxed)) {
            // The 50 ms limit lets the thread look at the stop flag even when no client sends.
            int n = epoll_wait(ep, evs, 64, 50);
            for (int i = 0; i < n; ++i) {
                // One read per event is enough: with level triggering, bytes left in the socket
                // are reported again by the next wait.
                ssize_t r = read(evs[i].data.fd, buf, sizeof buf);
                if (r > 0) (void)!write(evs[i].data.fd, buf, static_cast<size_t>(r));
            }
        }
    });
    char msg[64];
    std::memset(msg, 'r', sizeof msg);
    std::atomic<uint64_t> others{0};
    std::atomic<bool> stopClients{false};
    std::vector<std::thread> extra;
    for (int i = 1; i < clients; ++i)
        extra.emplace_back([&, fd = fds[i]] {
            char in[64];
            while (!stopClients.load(std::memory_order_relaxed) &&
                   RoundTrip(fd, msg, sizeof msg, in))
                others.fetch_add(1, std::memory_order_relaxed);
        });
    char in[64];
    uint64_t mine = 0;
    for (auto _ : state) {
        if (!RoundTrip(fds[0], msg, sizeof msg, in)) state.SkipWithError("echo failed");
        ++mine;
    }
    // The clients stop first, because one of them may be blocked in recv and needs the server to
    // answer its last message. Only then is the server stopped, and the descriptors are closed
    // when no thread uses them.
    stopClients = true;
    for (auto& t : extra) t.join();
    stop = true;
    server.join();
    for (int fd : fds) close(fd);
    for (int s : servers) close(s);
    close(ep);
    state.SetItemsProcessed(static_cast<int64_t>(mine + others.load()));
}
BENCHMARK(BM_BaselineEpollRoundTrips)->Arg(1)->Arg(8)->UseRealTime();

// Bytes through the echo: 64 KiB blocks sent by one thread and read back by another;
// arg 0 = engine workers.
void BM_LoopbackEchoBytes(benchmark::State& state) {
    Engine e(static_cast<int>(state.range(0)));
    Echo echo;
    EchoSetup setup(e, echo, 1);
    const int fd = setup.fds[0];
    constexpr size_t kBlock = 65536;
    std::string block(kBlock, 'b');
    std::vector<char> in(kBlock);
    for (auto _ : state) {
        // Sending and receiving run side by side because the echo returns data while the block is
        // still being sent. A single thread that sent everything first could block with the
        // buffers full in both directions.
        std::thread writer([&] {
            size_t off = 0;
            while (off < kBlock) {
                ssize_t n = send(fd, block.data() + off, kBlock - off, MSG_NOSIGNAL);
                if (n <= 0) return;
                off += static_cast<size_t>(n);
            }
        });
        size_t got = 0;
        while (got < kBlock) {
            // The engine reads at most 16384 bytes at a time, so a 65536-byte block takes four or
            // more echoes and arrives here in parts.
            ssize_t n = recv(fd, in.data() + got, kBlock - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        writer.join();
    }
    // Counts a block once per iteration, although its bytes cross the loopback in both directions.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_LoopbackEchoBytes)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

// Fan-out: one byte from a sender makes the server send one 64-byte frame to each of
// arg 0 receivers; an iteration ends when every receiver has its frame. The engine queues
// one shared frame to every channel from the worker that read the byte; the baseline is a
// single-threaded epoll loop writing the frame to each socket.
struct FanOutClients {
    // Opens one connection more than there are receivers, 101 for 100, and the first is the
    // sender. The destructor closes only the client ends; the accepted sockets are left to whoever
    // uses them, either engine channels or the baseline itself.
    explicit FanOutClients(int receivers) {
        lst = LoopbackListener(addr);
        int one = 1;
        for (int i = 0; i <= receivers; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int s = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            (i == 0 ? sender : receiverFds).push_back(c);
            (i == 0 ? senderServer : serverFds).push_back(s);
        }
        close(lst);
        // Started only after the descriptor lists are complete, since the thread reads receiverFds
        // without a lock.
        reader = std::thread([this] {
            int ep = epoll_create1(EPOLL_CLOEXEC);
            for (int fd : receiverFds) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.fd = fd;
                epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            }
            char buf[65536];
            epoll_event evs[64];
            while (!stop.load(std::memory_order_relaxed)) {
                // At most 64 events come per call, so 100 ready receivers need at least two; level
                // triggering keeps the rest pending. The 20 ms limit bounds how long a stop goes
                // unnoticed.
                int n = epoll_wait(ep, evs, 64, 20);
                for (int i = 0; i < n; ++i) {
                    ssize_t r = recv(evs[i].data.fd, buf, sizeof buf, MSG_DONTWAIT);
                    // Bytes are counted instead of frames, so it does not matter how reads cut
                    // them: two frames in one read add 128.
                    if (r > 0) received.fetch_add(static_cast<uint64_t>(r));
                }
            }
            close(ep);
        });
    }
    ~FanOutClients() {
        stop = true;
        // The reader must be finished before its sockets are closed.
        reader.join();
        for (int fd : sender) close(fd);
        for (int fd : receiverFds) close(fd);
    }
    // Sends the trigger byte and waits until `bytes` more have arrived at the receivers.
    void Trigger(uint64_t& expected, uint64_t bytes) {
        // The caller keeps the running total across iterations. With 100 receivers and 64-byte
        // frames each trigger raises it by 6400, and the call returns only when that many bytes
        // are in, so one fan-out is in flight at a time.
        expected += bytes;
        (void)!send(sender[0], "x", 1, MSG_NOSIGNAL);
        while (received.load(std::memory_order_acquire) < expected) {
        }
    }
    int lst = -1;
    sockaddr_in addr{};
    std::vector<int> sender, senderServer, receiverFds, serverFds;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread reader;
};

// Serves the sender's channel as read handler and every receiver's channel as write handler. The
// receiver list is filled before the sender's first read is requested and not changed afterwards,
// so workers walk it without a lock.
class FanOut : public IDnTcpReadHandler, public IDnTcpWriteHandler, public IDnTcpCloseHandler {
  public:
    void DoRead(TDnThreadContext*, TDnTcpChannel* ch, void*, const char*, uint32_t) override {
        for (TDnTcpChannel* r : receivers)
            r->RunRequest(TDnTcpWriteRequest::CreateShared(r, nullptr, this, frame));
        // Asks for a single byte, the size of a trigger, so each trigger leads to one pass over
        // the receivers.
        ch->RunRequest(TDnTcpReadRequest::CreateString(ch, nullptr, this, 1, false));
    }
    void DoReadError(TDnThreadContext*, TDnTcpChannel* ch, void*, uint32_t) override { Close(ch); }
    void DoReadClose(TDnThreadContext*, TDnTcpChannel* ch, void*) override { Close(ch); }
    void DoWrite(TDnThreadContext*, TDnTcpChannel*, void*, const char*, uint32_t) override {}
    void DoWriteError(TDnThreadContext*, TDnTcpChannel*, void*, uint32_t) override {}
    void DoWriteStream(TDnThreadContext*, TDnTcpChannel*, void*, std::istream&) override {}
    void DoClose(TDnThreadContext*, TDnTcpChannel*, void*) override {}
    void DoCloseError(TDnThreadContext*, TDnTcpChannel*, void*, uint32_t) override {}
    void Close(TDnTcpChannel* ch) {
        ch->RunRequest(new TDnTcpCloseRequest(ch, nullptr, this, true));
    }

    std::vector<TDnTcpChannel*> receivers;
    // Constant and reference counted: all the writes of a fan-out can use the same 64 bytes
    // without a copy per receiver.
    std::shared_ptr<const std::string> frame = std::make_shared<const std::string>(64, 'f');
};

void BM_FanOutDeliveries(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    Engine e(4);
    FanOut fan;
    FanOutClients clients(receivers);
    // Receiver channels get no read request, as their clients never send anything.
    for (int s : clients.serverFds) {
        auto* ch = new TDnTcpChannel(&e.reactor, s, sockaddr_in{});
        e.reactor.PostChannel(ch);
        fan.receivers.push_back(ch);
    }
    auto* sender = new TDnTcpChannel(&e.reactor, clients.senderServer[0], sockaddr_in{});
    e.reactor.PostChannel(sender);
    // Comes last, because from here on a trigger may run DoRead, which needs the complete receiver
    // list.
    sender->RunRequest(TDnTcpReadRequest::CreateString(sender, nullptr, &fan, 1, false));
    uint64_t expected = 0;
    for (auto _ : state) clients.Trigger(expected, uint64_t(receivers) * 64);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * receivers);
    // With no read pending, these channels would not be told that their clients left, so they are
    // closed explicitly. The sender's channel has a pending read and closes through DoReadClose
    // when the clients are destroyed.
    for (TDnTcpChannel* ch : fan.receivers) fan.Close(ch);
}
BENCHMARK(BM_FanOutDeliveries)->Arg(100)->UseRealTime();

void BM_BaselineEpollFanOut(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    FanOutClients clients(receivers);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = clients.senderServer[0];
    // Only the sender's server end is watched; the receivers' sockets are just written to.
    epoll_ctl(ep, EPOLL_CTL_ADD, clients.senderServer[0], &ev);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        const std::string frame(64, 'f');
        char buf[256];
        epoll_event evs[8];
        while (!stop.load(std::memory_order_relaxed)) {
            int n = epoll_wait(ep, evs, 8, 20);
            for (int i = 0; i < n; ++i) {
                ssize_t r = read(evs[i].data.fd, buf, sizeof buf);
                // Each byte read produces a full round of frames, so triggers that arrive together
                // would still be answered one by one. A read that fails or returns zero sends
                // nothing.
                for (ssize_t k = 0; k < r; ++k)
                    for (int fd : clients.serverFds) (void)!write(fd, frame.data(), frame.size());
            }
        }
    });
    uint64_t expected = 0;
    for (auto _ : state) clients.Trigger(expected, uint64_t(receivers) * 64);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * receivers);
    // Every trigger has been answered when the loop ends, so the server can stop at once. Its
    // epoll descriptor and the server ends, which FanOutClients does not close, are released after
    // the join.
    stop = true;
    server.join();
    close(ep);
    close(clients.senderServer[0]);
    for (int s : clients.serverFds) close(s);
}
BENCHMARK(BM_BaselineEpollFanOut)->Arg(100)->UseRealTime();

// Heap the engine holds per idle connection: a registered channel with a time-out and
// one pending 6-byte read (what a message server connection looks like between frames).
void BM_IdleConnectionMemory(benchmark::State& state) {
    constexpr int kConnections = 1000;
    for (auto _ : state) {
        Engine e(2);
        Echo echo;
        sockaddr_in addr;
        int lst = LoopbackListener(addr);
        std::vector<int> clients, servers;
        // All sockets and both vectors exist before the first measurement, so their heap is not
        // charged to the engine. Client and server ends together take over 2000 descriptors, and
        // the process's open-file limit must allow that.
        for (int i = 0; i < kConnections; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            clients.push_back(c);
            servers.push_back(accept4(lst, nullptr, nullptr, SOCK_CLOEXEC));
        }
        // Warm the completion queue's slot pool and the timer lists, then measure.
        malloc_trim(0);
        // Bytes in allocated heap blocks as malloc counts them; the kernel's socket buffers are
        // not included.
        const size_t before = mallinfo2().uordblks;
        for (int i = 0; i < kConnections; ++i) {
            auto* ch = new TDnTcpChannel(&e.reactor, servers[i], sockaddr_in{});
            e.reactor.PostChannel(ch);
            e.reactor.SetTimeout(ch, 60000);
            // The clients send nothing, so this read stays pending and its request is still
            // allocated at the second measurement.
            ch->RunRequest(TDnTcpReadRequest::CreateString(ch, nullptr, &echo, 6, true));
        }
        usleep(200000);  // the timer merges the registrations
        const size_t after = mallinfo2().uordblks;
        // Growth shared over all connections: 1200000 more bytes would be reported as 1200.
        state.counters["bytes_per_connection"] = static_cast<double>(after - before) / kConnections;
        state.counters["sizeof_channel"] = sizeof(TDnTcpChannel);
        state.counters["sizeof_read_request"] = sizeof(TDnTcpReadRequest);
        for (int c : clients) close(c);
        close(lst);
        // Gives the engine time to handle the closed clients while echo, which their reads refer
        // to, still exists.
        usleep(100000);
    }
}
// The result is a size and not a time, so a single pass is enough.
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// The timer's scan after every watched channel was cancelled at once (all clients gone in
// a network blip): the time the scan takes to drop them, while registrations and
// cancellations of other channels may wait for it.
void BM_TimerScanAfterMassCancel(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    // The time source always returns 0, so no deadline is reached and the scan's work comes from
    // the cancellations alone.
    TDnTimerEngine timer([] { return int64_t{0}; });
    std::vector<std::unique_ptr<TDnTcpChannel>> channels;
    for (size_t i = 0; i < n; ++i) {
        channels.push_back(std::make_unique<TDnTcpChannel>(nullptr));
        channels.back()->AddRef(rtClientList);
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& c : channels) timer.RequestTimerNotify(c.get(), 100);
        // Without this scan the registrations would still be waiting to be merged when they are
        // cancelled, and the timed scan would measure a different case.
        timer.Scan();  // all watched
        for (auto& c : channels) timer.CancelNotify(c.get());
        state.ResumeTiming();
        timer.Scan();
    }
    // Shows whether the last scan really dropped the cancelled channels; anything above zero means
    // some stayed.
    state.counters["watched_after"] = static_cast<double>(timer.WatchedCount());
}
// The sizes differ by a factor of 19: a linear scan should take about 19 times as long for the
// larger one, a quadratic scan about 361 times.
BENCHMARK(BM_TimerScanAfterMassCancel)->Arg(1000)->Arg(19000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessil

// Expands to main, so this source builds into a program of its own.
BENCHMARK_MAIN();
