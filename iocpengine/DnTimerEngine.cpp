// Timer engine and its thread. Scan on the timer thread (or a test); registrations and
// cancellations from reactor workers; SetActive from the reactor's owner.
#include "iocpengine/DnTimerEngine.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <unordered_map>

#include "iocpengine/DnTcpChannel.h"

namespace tessil {

namespace {
constexpr uint32_t kScanIntervalMs = 100;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

class TDnTimerEngine::TDnTimerThread : public TDnThread {
  public:
    explicit TDnTimerThread(TDnTimerEngine* timer) : timer_(timer) {}
    ~TDnTimerThread() override { WaitFor(); }
    platform::Event& TerminateSignal() { return terminateSignal_; }
    platform::Event& WakeSignal() { return wake_; }

  protected:
    void CreateContext() override {}
    void DestroyContext() override {}
    void ThreadRoutine() override {
        while (!Terminated()) {
            timer_->Scan();
            wake_.Wait(kScanIntervalMs);
        }
    }

  private:
    TDnTimerEngine* timer_;
    platform::Event terminateSignal_{true, false};
    platform::Event wake_{false, false};
};

TDnTimerEngine::TDnTimerEngine(TClock clock) : clock_(clock ? std::move(clock) : TClock(SteadyMs)) {
    startMs_ = clock_();
}

TDnTimerEngine::~TDnTimerEngine() {
    SetActive(false);
}

bool TDnTimerEngine::Active() {
    std::lock_guard lock(activeMu_);
    return active_;
}

void TDnTimerEngine::SetActive(bool value) {
    std::lock_guard lock(activeMu_);
    if (value && !active_) {
        UpdateCurrentTact();
        thread_ = std::make_unique<TDnTimerThread>(this);
        thread_->Run();
        active_ = true;
    } else if (!value && active_) {
        thread_->Terminate();
        thread_->TerminateSignal().Set();
        thread_->WakeSignal().Set();
        thread_->WaitFor();
        thread_.reset();
        std::vector<TDnTcpChannel*> all;
        {
            std::lock_guard scan(scanMu_);
            all.swap(watched_);
        }
        {
            std::lock_guard g(guard_);
            all.insert(all.end(), newList_.begin(), newList_.end());
            newList_.clear();
            oldList_.clear();
        }
        ReleaseAll(all);
        active_ = false;
    }
}

void TDnTimerEngine::ReleaseAll(std::vector<TDnTcpChannel*>& list) {
    for (TDnTcpChannel* c : list) c->Release(rtTimerEngine);
    list.clear();
}

uint32_t TDnTimerEngine::TactNow() const {
    const int64_t elapsed = clock_() - startMs_;
    // Whole seconds, rounded to the nearest.
    return static_cast<uint32_t>(elapsed <= 0 ? 0 : (elapsed + 500) / 1000);
}

void TDnTimerEngine::UpdateCurrentTact() {
    currentTact_.store(TactNow(), std::memory_order_relaxed);
}

void TDnTimerEngine::RequestTimerNotify(TDnTcpChannel* channel, uint32_t tacts, void*) {
    if (tacts == 0) {
        CancelNotify(channel);
        return;
    }
    channel->AddRef(rtTimerEngine);
    channel->SetTimeoutTact(TactNow() + tacts);
    try {
        std::lock_guard lock(guard_);
        newList_.push_back(channel);
    } catch (...) {
        // The channel is simply not watched.
        channel->Release(rtTimerEngine);
    }
}

void TDnTimerEngine::CancelNotify(TDnTcpChannel* channel) {
    bool dropped = false;
    {
        std::lock_guard lock(guard_);
        auto it = std::find(newList_.begin(), newList_.end(), channel);
        if (it != newList_.end()) {
            newList_.erase(it);
            dropped = true;
        } else {
            oldList_.push_back(channel);
        }
    }
    if (dropped) channel->Release(rtTimerEngine);
}

void TDnTimerEngine::Scan() {
    std::lock_guard scan(scanMu_);
    // The interval's registrations and cancellations are taken in one swap and worked
    // through outside the lock, so that a worker registering an accepted connection or
    // cancelling a closed one never waits behind a scan (after a network blip every
    // client's cancellation arrives at once).
    std::vector<TDnTcpChannel*> joining;
    std::vector<TDnTcpChannel*> leaving;
    {
        std::lock_guard lock(guard_);
        // Room for the joining first: past the swap nothing may fail, or an entry's
        // reference would be lost with it.
        const size_t needed = watched_.size() + newList_.size();
        if (watched_.capacity() < needed)
            watched_.reserve(std::max(needed, watched_.capacity() * 2));
        joining.swap(newList_);
        leaving.swap(oldList_);
    }
    // Cancellations first, so a channel closed before this scan is not expired by it.
    DropCancelled(leaving);
    UpdateCurrentTact();
    const uint32_t now = CurrentTact();
    for (size_t i = 0; i < watched_.size();) {
        TDnTcpChannel* c = watched_[i];
        if (static_cast<int32_t>(c->TimeoutTact() - now) > 0) {
            ++i;
            continue;
        }
        c->SetTimeoutTact(now + c->TimeOut());
        watched_[i] = watched_.back();
        watched_.pop_back();
        // The entry's reference travels with the timer message.
        if (sink_)
            sink_->PostTimerMessage(c);
        else
            c->Release(rtTimerEngine);
    }
    watched_.insert(watched_.end(), joining.begin(), joining.end());
}

void TDnTimerEngine::DropCancelled(const std::vector<TDnTcpChannel*>& leaving) {
    if (leaving.empty()) return;
    auto drop = [this](size_t i) {
        TDnTcpChannel* c = watched_[i];
        watched_[i] = watched_.back();
        watched_.pop_back();
        c->Release(rtTimerEngine);
    };
    // Each cancellation removes one watch of its channel (a channel whose time-out already
    // fired is not watched, and its cancellation is dropped): one pass over the watched
    // list with the cancellations counted by channel.
    std::unordered_map<TDnTcpChannel*, uint32_t> cancels;
    try {
        cancels.reserve(leaving.size());
        for (TDnTcpChannel* c : leaving) ++cancels[c];
    } catch (const std::bad_alloc&) {
        // No memory for the count: one search of the list per cancellation instead.
        for (TDnTcpChannel* c : leaving) {
            auto it = std::find(watched_.begin(), watched_.end(), c);
            if (it != watched_.end()) drop(static_cast<size_t>(it - watched_.begin()));
        }
        return;
    }
    for (size_t i = 0; i < watched_.size();) {
        auto it = cancels.find(watched_[i]);
        if (it == cancels.end() || it->second == 0) {
            ++i;
            continue;
        }
        --it->second;
        drop(i);
    }
}

void TDnTimerEngine::Wake() {
    std::lock_guard lock(activeMu_);
    if (thread_) thread_->WakeSignal().Set();
}

size_t TDnTimerEngine::WatchedCount() {
    std::lock_guard scan(scanMu_);
    std::lock_guard lock(guard_);
    return watched_.size() + newList_.size();
}

}  // namespace tessil
