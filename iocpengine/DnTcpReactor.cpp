// Reactor: switching, worker loop, packet dispatch, channel registry and time-outs.
// Workers, the timer thread (PostTimerMessage) and the owner's thread (SetActive).
#include "iocpengine/DnTcpReactor.h"

#include <exception>
#include <system_error>

#include "iocpengine/DnException.h"
#include "iocpengine/DnFlushList.h"
#include "iocpengine/DnOutputBuffer.h"
#include "iocpengine/DnTcpRequest.h"

namespace tessil {

namespace {
// Upper bound on one idle wait of a worker: after it, the worker ages its output buffers and tests
// Terminated() again.
constexpr uint32_t kWorkerWaitMs = 250;
// Dispatching a drained packet can post new ones, so this cap makes sure that TurnOff's drain
// ends.
constexpr int kMaxDrainPackets = 1000000;
}  // namespace

class TDnTcpReactor::TDnTcpReactorThread : public TDnThread {
  public:
    explicit TDnTcpReactorThread(TDnTcpReactor* reactor) : reactor_(reactor) {}
    // Joins here, not in the base destructor, because the thread uses reactor_ and the overrides
    // of this class until ThreadRoutine returns.
    ~TDnTcpReactorThread() override { WaitFor(); }

  protected:
    void CreateContext() override { SetCurrentContext(nullptr); }
    void DestroyContext() override {}
    void ThreadRoutine() override {
        // Held without the reactor's lock for the whole run: TurnOff resets queue_ only after it
        // has waited for every worker.
        platform::CompletionQueue& q = *reactor_->queue_;
        flushlist::Bind(&q);
        // The callback catches whatever the flush throws, so nothing escapes into the queue, and
        // the buffers are aged even after a failed flush.
        q.BindWorker([this] {
            try {
                flushlist::Flush();
            } catch (...) {
                reactor_->LogMessage(llCritical, "Flushing queued writes failed.");
            }
            TDnOutputBuffer::Age(false);
        });
        platform::Packet p;
        while (!Terminated()) {
            if (!q.Get(p, kWorkerWaitMs)) {
                TDnOutputBuffer::Age(true);
                continue;
            }
            // All three fields must be zero. A completion that moved 0 bytes also has count 0, but
            // its pointer names a request, so it does not end the worker.
            if (!p.pointer && p.count == 0 && p.key == 0) break;  // stop packet
            // The try sits inside the loop, so an exception costs only the packet that raised it.
            try {
                reactor_->DispatchPacket(p);
            } catch (const EDnException& e) {
                reactor_->LogMessage(llCritical, "Packet dispatch failed: " + e.ErrorMessage());
            } catch (const std::exception& e) {
                reactor_->LogMessage(llCritical,
                                     std::string("Packet dispatch failed: ") + e.what());
            } catch (...) {
                reactor_->LogMessage(llCritical, "Packet dispatch failed.");
            }
        }
        q.UnbindWorker();
        flushlist::Unbind();
    }

  private:
    TDnTcpReactor* reactor_;
};

TDnTcpReactor::TDnTcpReactor() = default;

TDnTcpReactor::~TDnTcpReactor() {
    SetActive(false);
}

void TDnTcpReactor::SetActive(bool value) {
    // The flag changes only after the switch has finished. If TurnOn throws, it stays false;
    // throughout TurnOff it is still true, so event handlers also run for the packets drained
    // there.
    if (value && !active_.load())
        active_.store(TurnOn());
    else if (!value && active_.load())
        active_.store(TurnOff());
}

void TDnTcpReactor::SetThreadSize(int32_t n) {
    if (n < 1 || n > 64) throw EDnException(ErrInvalidParameter, n);
    threadSize_ = n;
}

bool TDnTcpReactor::TurnOn() {
    std::shared_ptr<platform::CompletionQueue> q;
    try {
        // Made before any member changes, so a failure here leaves the reactor as it was.
        q = std::make_shared<platform::CompletionQueue>();
    } catch (const std::system_error& e) {
        throw EDnWindowsException(e.code().value());
    }
    auto timer = std::make_unique<TDnTimerEngine>(timerClock_);
    timer->SetTimerSink(this);
    {
        std::lock_guard lock(guard_);
        queue_ = q;
        postQueue_.store(q.get());
        timer_ = std::move(timer);
    }
    // The timer and the workers start only after queue_ is set, because both use it without a lock
    // or a null test.
    timer_->SetActive(true);
    for (int32_t i = 0; i < threadSize_; ++i) {
        threads_.push_back(std::make_unique<TDnTcpReactorThread>(this));
        threads_.back()->Run();
    }
    return true;
}

bool TDnTcpReactor::TurnOff() {
    // Done while the queue still exists, so a channel whose last reference goes here can still
    // post its delete signal.
    CloseChannels();
    timer_->SetActive(false);
    for (auto& t : threads_) t->Terminate();
    // One stop packet per running thread wakes those blocked in Get. The count comes from
    // threads_, not threadSize_, which may have been changed since TurnOn. A worker that leaves
    // through Terminated() takes none, so some may remain for the drain.
    for (size_t i = 0; i < threads_.size(); ++i) queue_->Post(0, 0, nullptr);
    for (auto& t : threads_) t->WaitFor();
    threads_.clear();
    // Run what the workers left queued (delete signals, late completions) here, so that
    // nothing is lost; stop packets are skipped.
    platform::Packet p;
    for (int n = 0; n < kMaxDrainPackets && queue_->Get(p, 0); ++n) {
        if (!p.pointer) continue;
        try {
            DispatchPacket(p);
        } catch (...) {
            LogMessage(llCritical, "Packet dispatch failed while switching off.");
        }
    }
    // The engine is moved out under the lock but destroyed after it is released, so its destructor
    // never runs with the reactor's lock held.
    std::unique_ptr<TDnTimerEngine> timer;
    {
        std::lock_guard lock(guard_);
        timer = std::move(timer_);
        // Cleared before the queue goes, so that later posters find null and give up.
        postQueue_.store(nullptr);
        queue_.reset();
    }
    timer.reset();
    // Comes last because the drain above still hands completions to the executor.
    if (executor_) executor_->SetActive(false);
    return false;
}

int32_t TDnTcpReactor::GetChannelCount() {
    std::lock_guard lock(guard_);
    return channelCount_;
}

void TDnTcpReactor::PostChannel(TDnTcpChannel* channel, bool nonBlocking) {
    std::lock_guard lock(guard_);
    if (!queue_) throw EDnException(ErrObjectNotActive, 0);
    try {
        // Attaching comes before listing, so a socket that cannot be bound leaves the registry and
        // the reference count untouched.
        channel->AttachToQueue(queue_, nonBlocking);
    } catch (const std::system_error& e) {
        throw EDnWindowsException(e.code().value());
    }
    // A channel posted again is attached again but gets no second list entry or reference.
    if (channel->registered_) return;
    channel->AddRef(rtChannelList);
    channel->registered_ = true;
    channel->regPrev_ = nullptr;
    channel->regNext_ = listHead_;
    if (listHead_) listHead_->regPrev_ = channel;
    listHead_ = channel;
    ++channelCount_;
}

// Needs the reactor's lock and a listed channel. It leaves the rtChannelList reference to the
// caller, who must release it afterwards. With A, B, C listed, removing A makes B the head;
// removing B links A and C.
void TDnTcpReactor::Unlist(TDnTcpChannel* channel) {
    if (channel->regPrev_)
        channel->regPrev_->regNext_ = channel->regNext_;
    else
        listHead_ = channel->regNext_;
    if (channel->regNext_) channel->regNext_->regPrev_ = channel->regPrev_;
    channel->regPrev_ = channel->regNext_ = nullptr;
    channel->registered_ = false;
    --channelCount_;
}

void TDnTcpReactor::RemoveChannel(TDnTcpChannel* channel) {
    if (!channel->IsClosed()) return;
    std::lock_guard lock(guard_);
    // Tested under the lock, so when two threads remove the same channel only one drops the list's
    // reference.
    if (!channel->registered_) return;
    Unlist(channel);
    if (timer_) timer_->CancelNotify(channel);
    channel->Release(rtChannelList);
}

void TDnTcpReactor::CloseChannels() {
    std::lock_guard lock(guard_);
    while (listHead_) {
        TDnTcpChannel* c = listHead_;
        Unlist(c);
        // Released after unlisting, since this may be the last reference and the list must not
        // point to a freed channel.
        c->Release(rtChannelList);
    }
}

void TDnTcpReactor::ProcessChannelList(const std::function<bool(TDnTcpChannel*, void*)>& fn,
                                       void* userData) {
    std::lock_guard lock(guard_);
    for (TDnTcpChannel* c = listHead_; c;) {
        // Read before the call, so fn may remove the channel it is given.
        TDnTcpChannel* next = c->regNext_;
        if (fn(c, userData)) break;
        c = next;
    }
}

void TDnTcpReactor::SetTimeout(TDnTcpChannel* channel, uint32_t value) {
    std::lock_guard lock(guard_);
    std::lock_guard chLock(*channel);
    channel->SetTimeOut(value);
    // With 0 the value is stored on the channel but no watch is requested.
    if (value == 0 || !timer_) return;
    const uint32_t now = timer_->TactNow();
    // Stamped before the request, so that idle time counts from now and not from older traffic.
    channel->lastIoTact_.store(now, std::memory_order_relaxed);
    timer_->RequestTimerNotify(channel, value, nullptr);
}

void TDnTcpReactor::RearmTimeout(TDnTcpChannel* channel, uint32_t tacts) {
    // Does not take the reactor's lock: the caller holds the channel's lock, and the reactor's
    // must come first.
    if (timer_) timer_->RequestTimerNotify(channel, tacts, nullptr);
}

void TDnTcpReactor::PostTimerMessage(TDnTcpChannel* channel) {
    // queue_ needs no test because TurnOff stops the timer before it drops the queue.
    // DispatchPacket releases the rtTimerEngine reference once the message is handled.
    queue_->Post(kPacketTimerMessage, 0, channel);
}

bool TDnTcpReactor::PostDeleteSignal(TDnTcpChannel* channel) {
    platform::CompletionQueue* q = postQueue_.load();
    // On false nothing was queued, and the channel still exists; on true a worker or the drain
    // deletes it.
    if (!q) return false;
    q->Post(kPacketDeleteSignal, 0, channel);
    return true;
}

void TDnTcpReactor::PostUserSignal(void* userData, int32_t signalType, TDnTcpChannel* channel) {
    auto* msg = new TDnUserMessage{userData, signalType, channel};
    platform::CompletionQueue* q = postQueue_.load();
    if (!q) {
        delete msg;
        return;
    }
    // Taken before posting, because a worker may handle the message and release the reference
    // before Post returns.
    if (channel) channel->AddRef(rtUserMessage);
    q->Post(kPacketUserMessage, 0, msg);
}

void TDnTcpReactor::LogMessage(TDnLogLevel level, const std::string& msg) {
    if (!logger_) return;
    try {
        logger_->LogMsg(level, msg);
    } catch (...) {
        // Logging never ends a worker.
    }
}

void TDnTcpReactor::DoTimeoutError(TDnThreadContext* context, TDnTcpChannel* channel) {
    if (!onTimeout_ || !active_.load()) return;
    try {
        onTimeout_(context, channel);
    } catch (const std::exception& e) {
        LogMessage(llCritical, std::string("OnTimeout handler raised an error. ") + e.what());
    }
}

void TDnTcpReactor::DoUserMessage(TDnUserMessage* message) {
    if (!onUserMessage_ || !active_.load()) return;
    try {
        onUserMessage_(nullptr, message->FChannel, message->FSignalType, message->FUserData);
    } catch (const std::exception& e) {
        LogMessage(llCritical, std::string("OnUserMessage handler raised an error. ") + e.what());
    }
}

void TDnTcpReactor::DoRequest(TDnTcpRequest* request, TDnTcpChannel* channel) {
    // A write's handler is called by the channel, which keeps the writes in send order.
    if (executor_ && request->RequestType() != rtWrite) executor_->PostEvent(request);
    // Runs with or without an executor, so the channel's queue moves on even when no handler was
    // called.
    channel->ExecuteNext(request);
}

void TDnTcpReactor::DispatchPacket(const platform::Packet& packet) {
    if (!packet.pointer) return;
    // The count doubles as a tag: the four values from 0xFFFFFFFC up are engine signals and decide
    // the pointer's type. Anything lower, such as 512, is a byte count, and the pointer then
    // belongs to a request.
    switch (packet.count) {
        case kPacketDeleteSignal:
            delete static_cast<TDnTcpChannel*>(packet.pointer);
            return;
        case kPacketTimerMessage: {
            auto* channel = static_cast<TDnTcpChannel*>(packet.pointer);
            // A closed channel skips the handling, but the message's reference is released either
            // way.
            if (!channel->IsClosed()) channel->HandleTimeoutMsg(executor_);
            channel->Release(rtTimerEngine);
            return;
        }
        case kPacketFlushSignal:
            static_cast<TDnTcpChannel*>(packet.pointer)->FlushWrites();
            return;
        case kPacketUserMessage: {
            auto* msg = static_cast<TDnUserMessage*>(packet.pointer);
            DoUserMessage(msg);
            if (msg->FChannel) msg->FChannel->Release(rtUserMessage);
            delete msg;
            return;
        }
        default:
            break;
    }
    // A read completed from the channel's cache while its predecessor was being handled
    // comes back here rather than through the queue: a header and body that arrived
    // together are handled in one pass.
    platform::Packet next = packet;
    TDnInlineReads inlineReads;
    do {
        DispatchCompletion(next, inlineReads);
    } while (inlineReads.Take(next));
}

void TDnTcpReactor::DispatchCompletion(const platform::Packet& packet,
                                       TDnInlineReads& inlineReads) {
    TDnTcpRequest* request = TDnTcpRequest::FromOverlapped(packet.pointer);
    if (!request) return;  // cancelled
    request->Release();
    const bool accept = request->RequestType() == rtAccept;
    if (packet.error != 0) {
        // A failed request takes the same route as a successful one, so its handler still runs and
        // the channel's queue still advances.
        request->CatchError(packet.error);
        if (accept) {
            if (executor_) executor_->PostEvent(request);
        } else {
            DoRequest(request, request->Channel());
        }
        return;
    }
    request->SetTransferred(packet.count);
    // An accept request has no channel, so it must leave before the channel is used below.
    if (accept) {
        if (executor_) executor_->PostEvent(request);
        return;
    }
    TDnTcpChannel* channel = request->Channel();
    const bool read = request->RequestType() == rtRead;
    // Noted before the completeness test, so a slow peer that sends only part of a message still
    // counts as active.
    if (read && timer_) channel->NoteReadActivity(timer_->CurrentTact());
    if (!request->IsComplete()) {
        if (read) channel->NotePartialRead(true);
        // For example, a read that needs 1000 bytes and gets 600 is started again without calling
        // its handler; the handler runs once the other 400 have arrived.
        request->ReExecute();
    } else if (read) {
        channel->NotePartialRead(false);
        // Watches only while this read is handled, so a read of the same channel completed
        // meanwhile is picked up by the loop in DispatchPacket.
        inlineReads.Watch(channel);
        DoRequest(request, channel);
        inlineReads.Watch(nullptr);
    } else {
        DoRequest(request, channel);
    }
}

}  // namespace tessil
