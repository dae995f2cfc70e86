// The engine's high-level I/O front: requests out, events back. Owned by the message
// server; operations from any thread, handlers on reactor workers.
#include "iocpengine/DnTcpRequestor.h"

#include <exception>

#include "iocpengine/DnTcpChannel.h"
#include "iocpengine/DnTcpRequests.h"

namespace tessil {

// The new state is whatever TurnOn or TurnOff returns, not the value asked for: a TurnOn that
// returns false leaves the requestor off. The release store pairs with the acquire load in
// Active(), so a thread that sees the requestor on also sees the event handlers set before the
// switch.
void TDnTcpAbstractRequestor::SetActive(bool value) {
    bool active = Active();
    if (active && !value) {
        active_.store(TurnOff(), std::memory_order_release);
    } else if (!active && value) {
        active_.store(TurnOn(), std::memory_order_release);
    }
}

// Raise calls this from its catch blocks and both are noexcept, so an exception escaping from the
// logger would end the process.
void TDnTcpAbstractRequestor::PostLogMessage(std::string_view msg) noexcept {
    if (logger_ == nullptr) return;
    try {
        logger_->LogMsg(logLevel_, msg);
    } catch (...) {
        // A logger that cannot write must not take a completion down with it.
    }
}

// Every event goes through here, so a throwing handler cannot unwind into the request that called
// it; the request still gets to its own cleanup after the handler. The lambdas capture by
// reference, which is valid because fn runs before Raise returns.
template <typename Fn>
void TDnTcpRequestor::Raise(Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        PostLogMessage(e.what());
    } catch (...) {
        PostLogMessage("Unknown error in a requestor event handler");
    }
}

// The last argument, true, makes the request go on receiving until the buffer is full; RawRead
// passes false and ends after one transfer. The requestor passes itself as the handler, so the
// completion returns through DoRead, DoReadError or DoReadClose. While inactive no request is
// built, so the key never comes back.
void TDnTcpRequestor::Read(TDnTcpChannel* channel, void* key, char* buf, uint32_t bufSize) {
    if (!CheckAvail()) return;
    channel->RunRequest(new TDnTcpReadRequest(channel, key, this, buf, bufSize, true));
}

void TDnTcpRequestor::ReadString(TDnTcpChannel* channel, void* key, uint32_t size) {
    if (!CheckAvail()) return;
    channel->RunRequest(TDnTcpReadRequest::CreateString(channel, key, this, size, true));
}

void TDnTcpRequestor::RawRead(TDnTcpChannel* channel, void* key, char* buf, uint32_t maxSize) {
    if (!CheckAvail()) return;
    channel->RunRequest(new TDnTcpReadRequest(channel, key, this, buf, maxSize, false));
}

void TDnTcpRequestor::Write(TDnTcpChannel* channel, void* key, const char* buf, uint32_t bufSize) {
    if (!CheckAvail()) return;
    channel->RunRequest(new TDnTcpWriteRequest(channel, key, this, buf, bufSize));
}

// The request takes over the string, so unlike with Write the caller has nothing to keep alive.
void TDnTcpRequestor::WriteString(TDnTcpChannel* channel, void* key, std::string buf) {
    if (!CheckAvail()) return;
    channel->RunRequest(TDnTcpWriteRequest::CreateString(channel, key, this, std::move(buf)));
}

void TDnTcpRequestor::WriteShared(TDnTcpChannel* channel, void* key,
                                  std::shared_ptr<const std::string> buf) {
    if (!CheckAvail()) return;
    channel->RunRequest(TDnTcpWriteRequest::CreateShared(channel, key, this, std::move(buf)));
}

// No request is built here: the channel collects the frame, and the key is kept per frame so that
// each one can be reported separately. A false result when inactive means that no completion will
// follow for this key.
bool TDnTcpRequestor::Append(TDnTcpChannel* channel, void* key, std::string_view head,
                             std::string_view body) {
    if (!CheckAvail()) return false;
    return channel->AppendOutput(this, key, head, body);
}

bool TDnTcpRequestor::AppendShared(TDnTcpChannel* channel, void* key,
                                   const std::shared_ptr<const std::string>& frame) {
    if (!CheckAvail()) return false;
    return channel->AppendOutputShared(this, key, frame);
}

bool TDnTcpRequestor::AppendFrames(TDnTcpChannel* channel, void* key, const TFrameRun* runs,
                                   size_t n) {
    if (!CheckAvail()) return false;
    return channel->AppendOutputFrames(this, key, runs, n);
}

// While inactive the stream is destroyed on return, since it was passed by value. While active, a
// null stream makes CreateStream throw std::invalid_argument to the caller.
void TDnTcpRequestor::WriteStream(TDnTcpChannel* channel, void* key,
                                  std::unique_ptr<std::istream> stream) {
    if (!CheckAvail()) return;
    channel->RunRequest(TDnTcpWriteRequest::CreateStream(channel, key, this, std::move(stream)));
}

// A null channel is accepted here, whereas the other operations use the channel without checking
// it.
void TDnTcpRequestor::Close(TDnTcpChannel* channel, void* key, bool brutal) {
    if (!CheckAvail() || channel == nullptr) return;
    channel->RunRequest(new TDnTcpCloseRequest(channel, key, this, brutal));
}

// While active, a maxSize below 1 makes the request's constructor throw std::invalid_argument to
// the caller.
void TDnTcpRequestor::ReadLine(TDnTcpChannel* channel, void* key, int32_t maxSize) {
    if (!CheckAvail()) return;
    channel->RunRequest(new TDnTcpLineRequest(channel, key, this, maxSize));
}

void TDnTcpRequestor::DoRead(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                             const char* buf, uint32_t bufSize) {
    if (onRead_) Raise([&] { onRead_(context, channel, key, buf, bufSize); });
}

void TDnTcpRequestor::DoReadError(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                                  uint32_t errorCode) {
    DoError(context, channel, key, errorCode);
}

void TDnTcpRequestor::DoReadClose(TDnThreadContext* context, TDnTcpChannel* channel, void* key) {
    DoClientClose(context, channel, key);
}

void TDnTcpRequestor::DoWrite(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                              const char* buf, uint32_t bufSize) {
    if (onWrite_) Raise([&] { onWrite_(context, channel, key, buf, bufSize); });
}

// The fallback is called outside Raise because it ends in DoWrite, which guards each frame by
// itself: a handler that throws on one frame still gets the next ones. With onWriteFrames_ set,
// one exception ends the handling of the whole batch.
void TDnTcpRequestor::DoWriteFrames(TDnThreadContext* context, TDnTcpChannel* channel,
                                    const TDnOutputBuffer& out) {
    if (!onWriteFrames_) {
        IDnTcpWriteHandler::DoWriteFrames(context, channel, out);
        return;
    }
    Raise([&] { onWriteFrames_(context, channel, out); });
}

void TDnTcpRequestor::DoWriteError(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                                   uint32_t errorCode) {
    DoError(context, channel, key, errorCode);
}

void TDnTcpRequestor::DoWriteStream(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                                    std::istream& stream) {
    if (onWriteStream_) Raise([&] { onWriteStream_(context, channel, key, stream); });
}

// The socket is closed even when no OnClose handler is set. TDnTcpCloseRequest::Execute has
// already called CloseSocketHandle by then, so that method has to accept repeated calls.
void TDnTcpRequestor::DoClose(TDnThreadContext* context, TDnTcpChannel* channel, void* key) {
    channel->CloseSocketHandle();
    if (onClose_) Raise([&] { onClose_(context, channel, key); });
}

void TDnTcpRequestor::DoCloseError(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                                   uint32_t errorCode) {
    DoError(context, channel, key, errorCode);
}

void TDnTcpRequestor::DoLine(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                             const std::string& receivedLine, bool eolFound) {
    if (onLine_) Raise([&] { onLine_(context, channel, key, receivedLine, eolFound); });
}

void TDnTcpRequestor::DoLineError(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                                  uint32_t errorCode) {
    DoError(context, channel, key, errorCode);
}

void TDnTcpRequestor::DoLineClose(TDnThreadContext* context, TDnTcpChannel* channel, void* key) {
    DoClientClose(context, channel, key);
}

// Read, line, write and close failures all end in this one event, which does not say which kind of
// operation failed; the handler has just the key to tell them apart.
void TDnTcpRequestor::DoError(TDnThreadContext* context, TDnTcpChannel* channel, void* key,
                              uint32_t errorCode) {
    if (onError_) Raise([&] { onError_(context, channel, key, errorCode); });
}

// Shared by buffer and line reads that ended without data. A close asked for through Close raises
// OnClose instead.
void TDnTcpRequestor::DoClientClose(TDnThreadContext* context, TDnTcpChannel* channel, void* key) {
    if (onClientClose_) Raise([&] { onClientClose_(context, channel, key); });
}

}  // namespace tessil
