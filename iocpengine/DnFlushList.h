// The flush list of a reactor worker: channels that had writes queued during the worker's
// current round. The round ends (the completion queue calls Flush before the worker takes
// new work or waits) with one send per listed channel. Thread-local to each worker.
#pragma once

#include <memory>

namespace tessil::platform {
class CompletionQueue;
}

namespace tessil {

class TDnTcpChannel;

// Work a worker runs at the end of its round, before it flushes its channels: whatever it
// queues to channels leaves with the round's sends.
class TDnRoundTask {
  public:
    virtual ~TDnRoundTask() = default;
    virtual void RunAtRoundEnd() = 0;
};

namespace flushlist {

// Makes the calling thread a worker with a flush list for channels of queue q.
void Bind(platform::CompletionQueue* q);
void Unbind();
// Lists the channel for the end of the calling worker's round (the caller holds the
// channel's lock and a reference for the list). False when the calling thread is not a
// worker of the channel's queue: the caller must arrange the flush itself.
bool Defer(TDnTcpChannel* channel);
// Lists the task for the end of the calling worker's round, once however often it is
// listed during the round (the list holds a reference until then). False when the calling
// thread is not a worker: the caller does the work itself.
bool DeferTask(const std::shared_ptr<TDnRoundTask>& task);
// Runs the listed tasks, then starts the first queued write of every listed channel (which
// gathers the writes queued behind it into one send), until both lists stay empty.
void Flush();

}  // namespace flushlist
}  // namespace tessil
