// The message server's lifecycle and public operations: Open and Close of the engine,
// sends, disconnects and the client list. Owned by the application; the public
// operations are called from any thread (see CommonMsgServerImpl.h for the lock order).
#include "iocpengine/CommonMsgServer.h"

#include <chrono>
#include <exception>

#include "iocpengine/CommonMsgServerImpl.h"
#include "iocpengine/DnException.h"
#include "platform/Errors.h"
#include "protocol/MsgFrame.h"

namespace tessil {

// The handlers are bound once, because the requestor is a member that lasts through every Open and
// Close, while the other engine objects are created anew by each Open.
TCommonMsgServer::Impl::Impl(TCommonMsgServer& o) : owner(o) {
    requestor.SetLogLevel(llCritical);
    requestor.SetOnRead([this](TDnThreadContext* c, TDnTcpChannel* ch, void* k, const char* b,
                               uint32_t n) { TcpRequestorTcpRead(c, ch, k, b, n); });
    requestor.SetOnWriteFrames(
        [this](TDnThreadContext*, TDnTcpChannel* ch, const TDnOutputBuffer& out) {
            TcpRequestorTcpWriteFrames(ch, out.marks.data(), out.marks.size());
        });
    requestor.SetOnWriteStream(
        [this](TDnThreadContext* c, TDnTcpChannel* ch, void* k, std::istream& s) {
            TcpRequestorTcpWriteStream(c, ch, k, s);
        });
    requestor.SetOnClose([this](TDnThreadContext* c, TDnTcpChannel* ch, void* k) {
        TcpRequestorTcpClose(c, ch, k);
    });
    requestor.SetOnClientClose([this](TDnThreadContext* c, TDnTcpChannel* ch, void* k) {
        TcpRequestorTcpClientClose(c, ch, k);
    });
    requestor.SetOnError([this](TDnThreadContext* c, TDnTcpChannel* ch, void* k, uint32_t e) {
        TcpRequestorTcpError(c, ch, k, e);
    });
}

// Runs under stateMu, so it never overlaps Close. A call while active changes nothing. A failure
// in the activation steps tears everything down before throwing, which leaves the server ready for
// another Open.
void TCommonMsgServer::Impl::Open() {
    std::lock_guard state(stateMu);
    if (active.load()) return;
    // Close leaves this flag raised, so a reopened server has to lower it first.
    shutdown.store(false);

    // Everything is created and wired together before anything is activated, so no part starts
    // with a missing logger, executor or reactor.
    reactor = std::make_unique<TDnTcpReactor>();
    listener = std::make_unique<TDnTcpListener>();
    executor = std::make_unique<TDnSimpleExecutor>();
    logger = std::make_unique<TDnFileLogger>();
    winsock = std::make_unique<TDnWinSockMgr>();

    // Without a log directory the file goes to the process's current directory.
    logger->SetFileName(logDir.empty() ? "Velmora.log" : logDir + "/Velmora.log");
    logger->SetMinLevel(llCritical);
    executor->SetLogger(logger.get());
    executor->SetLogLevel(llCritical);
    reactor->SetLogger(logger.get());
    reactor->SetExecutor(executor.get());
    reactor->SetThreadSize(workers);
    reactor->SetOnTimeout([this](TDnThreadContext* c, TDnTcpChannel* ch) { HandleTimeout(c, ch); });
    listener->SetLogger(logger.get());
    listener->SetExecutor(executor.get());
    listener->SetReactor(reactor.get());
    listener->SetLogLevel(llCritical);
    requestor.SetLogger(logger.get());
    requestor.SetExecutor(executor.get());
    requestor.SetReactor(reactor.get());
    listener->SetOnIncoming(
        [this](TDnThreadContext* c, TDnTcpChannel* ch) { TcpListenerIncoming(c, ch); });
    // Makes each accepted connection a TMsgServerChannel, the server's own channel type, handed
    // back through the reference parameter.
    listener->SetOnCreateChannel(
        [](TDnThreadContext*, int socket, const sockaddr_in& addr, TDnTcpReactor* r,
           TDnTcpChannel*& channel) { channel = new TMsgServerChannel(r, socket, addr); });
    // Replies are small and latency-bound: no coalescing delay on the way out (writes are
    // batched per round already). After a restart every client reconnects at once: the
    // accept queue is as long as the system allows.
    listener->SetUseNagle(false);
    listener->SetBackLog(TDnTcpListener::SystemMaxBackLog());

    // Activation goes from the bottom up and the listener comes last: a client can connect the
    // moment it listens, and by then the executor, reactor and requestor must be running.
    try {
        winsock->SetActive(true);
        // The engine log is switched on first, so that every later step can log into it.
        logger->SetActive(true);
        liveLogger.store(logger.get());
        executor->SetActive(true);
        reactor->SetActive(true);
        liveReactor.store(reactor.get());
        requestor.SetActive(true);
        listener->SetPort(port.load());
        listener->SetActive(true);
    } catch (const EDnException& e) {
        int32_t sub = e.ErrorSubCode();
        // A system error is turned into readable text from its sub code; other errors bring their
        // own message. The code and sub code are kept in the new exception, so the caller can
        // still tell causes apart.
        std::string text = e.ErrorCode() == ErrWin32 ? platform::ErrorText(sub) : e.ErrorMessage();
        TearDownEngine();
        throw EDnException(e.ErrorCode(), sub,
                           "Cannot listen on port " + std::to_string(port.load()) + ": " + text);
    } catch (const std::exception& e) {
        // Other standard exceptions also leave as EDnException, with sub code 0, so callers need
        // to handle just one type for them.
        TearDownEngine();
        throw EDnException(ErrInvalidConfig, 0,
                           "Cannot start the message server: " + std::string(e.what()));
    }
    boundPort.store(listener->BoundPort());
    active.store(true);
    StartSweeper();
}

void TCommonMsgServer::Impl::Close() {
    std::lock_guard state(stateMu);
    // The listener exists from Open until TearDownEngine, so a second Close, or one without an
    // Open, returns here. The destructor relies on this when it calls Close unconditionally.
    if (!listener) return;
    StopSweeper();
    shutdown.store(true);
    // Accepting stops before DisconnectAll takes its snapshot, because a client that joined the
    // list later would be missed by it.
    if (listener->Active()) {
        listener->SetActive(false);
        listener->WaitForShutdown(5000);
    }
    // Connections still open would keep their sockets and records once the workers are
    // gone: close them and let their close completions run while the workers still do.
    DisconnectAll();
    // The wait is bounded and its result ignored: records still listed after 5 seconds stay in the
    // list, and the destructor deals with them.
    WaitForNoClients(5000);
    TearDownEngine();
}

// Switches off and frees whatever Open created, in the order that lets the last
// completions run: requestor, reactor (which drains its queue), executor, logger, then
// the socket-library switch.
void TCommonMsgServer::Impl::TearDownEngine() {
    // Swallows whatever a step throws, so that one failing shutdown step does not keep the later
    // ones from running.
    auto quiet = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    // This also runs after a failed Open, when the listener and other parts may never have become
    // active.
    if (listener) quiet([&] { listener->SetActive(false); });
    requestor.SetActive(false);
    if (reactor) quiet([&] { reactor->SetActive(false); });
    // Cleared after the reactor has stopped but before it is freed, so a later load gets null
    // instead of a dangling pointer. liveLogger is handled the same way.
    liveReactor.store(nullptr);
    if (executor) quiet([&] { executor->SetActive(false); });
    liveLogger.store(nullptr);
    if (logger) quiet([&] { logger->SetActive(false); });
    listener.reset();
    // The requestor outlives these objects, so its pointers to them are dropped before they are
    // freed.
    requestor.SetReactor(nullptr);
    requestor.SetExecutor(nullptr);
    requestor.SetLogger(nullptr);
    reactor.reset();
    executor.reset();
    logger.reset();
    if (winsock) quiet([&] { winsock->SetActive(false); });
    winsock.reset();
    // From here Port() falls back to the configured port.
    boundPort.store(0);
    active.store(false);
}

// Copies the list under guard and closes the clients without it, so records can leave the list
// meanwhile without upsetting the loop. The copied pointers keep each record alive until its
// CloseClient call returns.
void TCommonMsgServer::Impl::DisconnectAll() {
    std::vector<TClientRecPtr> snapshot;
    {
        std::lock_guard lock(guard);
        snapshot.assign(clients.begin(), clients.end());
    }
    for (const auto& c : snapshot) CloseClient(c.get(), enginestats::TCloseReason::Requested);
}

// Returns true at once when the list is already empty, and false when the time runs out first. The
// wait releases guard, which lets close completions remove their records.
bool TCommonMsgServer::Impl::WaitForNoClients(int timeoutMs) {
    std::unique_lock lock(guard);
    return listChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return clients.empty(); });
}

TCommonMsgServer::TCommonMsgServer() : impl_(std::make_unique<Impl>(*this)) {}

// Close comes first, so the engine is already torn down when the leftover records are handled.
TCommonMsgServer::~TCommonMsgServer() {
    impl_->Close();
    // Records still listed (their close did not complete in time) give their channel
    // reference back; no disconnect event is raised for them.
    std::list<TClientRecPtr> left;
    {
        // The swap empties the list under guard, so guard is not held while each record's
        // FSendGuard is taken below.
        std::lock_guard lock(impl_->guard);
        left.swap(impl_->clients);
    }
    for (auto& c : left) {
        TDnTcpChannel* channel = nullptr;
        {
            // The pointer is taken and cleared in one locked step, so the rtClientList reference
            // it stands for is given back once. The release itself happens after the lock is
            // dropped.
            std::lock_guard send(c->FSendGuard);
            channel = c->FChannel;
            c->FChannel = nullptr;
        }
        c->FRemoved = true;
        if (channel) channel->Release(rtClientList);
    }
}

void TCommonMsgServer::SetOnClientConnected(TOnClientConnectedEvent fn) {
    impl_->onClientConnected.Set(std::move(fn));
}
void TCommonMsgServer::SetOnClientDisconnected(TOnClientDisconnectedEvent fn) {
    impl_->onClientDisconnected.Set(std::move(fn));
}
void TCommonMsgServer::SetOnClientAuthentication(TOnClientAuthenticationEvent fn) {
    impl_->onClientAuthentication.Set(std::move(fn));
}
void TCommonMsgServer::SetOnDataReceived(TOnDataReceivedEvent fn) {
    impl_->onDataReceived.Set(std::move(fn));
}
void TCommonMsgServer::SetOnError(TOnErrorEvent fn) {
    impl_->onError.Set(std::move(fn));
}
void TCommonMsgServer::SetOnStreamSent(TOnStreamSentEvent fn) {
    impl_->onStreamSent.Set(std::move(fn));
}
void TCommonMsgServer::SetStreamSentEvents(bool on) {
    impl_->streamSentEvents.store(on);
}

// Gives the port really bound while open, and the configured one before Open and after Close.
uint16_t TCommonMsgServer::Port() const {
    uint16_t bound = impl_->boundPort.load();
    return bound != 0 ? bound : impl_->port.load();
}
// Read by Open only for binding: after SetPort(30000) on a server open on 29999, Port() stays
// 29999 until Close.
void TCommonMsgServer::SetPort(uint16_t port) {
    impl_->port = port;
}
uint32_t TCommonMsgServer::Timeout() const {
    return impl_->timeout.load();
}
void TCommonMsgServer::SetTimeout(uint32_t seconds) {
    impl_->timeout.store(seconds);
}
int TCommonMsgServer::WorkerCount() const {
    return impl_->workers;
}
// Open hands this to the reactor, so a change on an open server waits for the next Open.
void TCommonMsgServer::SetWorkerCount(int n) {
    impl_->workers = n;
}
std::string TCommonMsgServer::LogDir() const {
    return impl_->logDir;
}
// The log path is built in Open; a running log keeps its file.
void TCommonMsgServer::SetLogDir(std::string dir) {
    impl_->logDir = std::move(dir);
}

bool TCommonMsgServer::Active() const {
    return impl_->active.load();
}

// The comparison is made without stateMu, which is enough because Open and Close each check the
// state again under it.
void TCommonMsgServer::SetActive(bool value) {
    if (value == Active()) return;
    if (value)
        Open();
    else
        Close();
}

void TCommonMsgServer::Open() {
    impl_->Open();
}
void TCommonMsgServer::Close() {
    impl_->Close();
}

void TCommonMsgServer::DisconnectAll() {
    impl_->DisconnectAll();
}

// A null client is ignored. The reason given is Requested, the same as for DisconnectAll.
void TCommonMsgServer::DisconnectClient(const TClientRecPtr& client) {
    if (client) impl_->CloseClient(client.get(), enginestats::TCloseReason::Requested);
}

// Sends the body as an mtData message. A null client, or one the server is already closing, is
// skipped silently.
void TCommonMsgServer::SendString(std::string_view body, const TClientRecPtr& client) {
    if (!client || client->FShutdown.load()) return;
    try {
        impl_->InternalSend(client.get(), mtData, body);
    } catch (...) {
        // The caller learns nothing about the outcome; the frame is not sent.
    }
}

// The shared pointer itself is passed on, so a caller can build one frame and send it to many
// clients. Failures are dropped as in SendString.
void TCommonMsgServer::SendFrame(const std::shared_ptr<const std::string>& frame,
                                 const TClientRecPtr& client) {
    if (!client || !frame || client->FShutdown.load()) return;
    try {
        impl_->InternalSendShared(client.get(), frame);
    } catch (...) {
    }
}

// With n at 0 it returns before runs is used, so runs may then be null.
void TCommonMsgServer::SendFrames(const TFrameRun* runs, size_t n, const TClientRecPtr& client) {
    if (!client || n == 0 || client->FShutdown.load()) return;
    try {
        impl_->InternalSendFrames(client.get(), runs, n);
    } catch (...) {
    }
}

// Unlike the sends, this does not look at FShutdown, so a client being closed can still be
// charged.
void TCommonMsgServer::ChargeReply(const TClientRecPtr& client, uint64_t bytes) {
    if (client) impl_->ChargeReply(client.get(), bytes);
}

// Reads an atomic counter instead of the list, so callers such as a status display never wait for
// guard.
int32_t TCommonMsgServer::GetClientCount() const {
    return impl_->clientCount.load();
}

// The bound for a client's FPendingOut, stored atomically so it can be changed while the server is
// open.
void TCommonMsgServer::SetMaxPendingOutput(uint64_t bytes) {
    impl_->maxPendingOut.store(bytes);
}

void TCommonMsgServer::SetLimits(const TConnectionLimits& limits) {
    impl_->limits = limits;
}

uint64_t TCommonMsgServer::BytesIn() const {
    return impl_->bytesIn.load();
}
uint64_t TCommonMsgServer::BytesOut() const {
    return impl_->bytesOut.load();
}

}  // namespace tessil
