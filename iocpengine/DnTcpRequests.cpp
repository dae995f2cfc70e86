// Read, line, write and close requests: issuing, accounting of transfers, completion
// tests and handler calls. Reactor workers and the thread that starts a request.
#include "iocpengine/DnTcpRequests.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "iocpengine/DnException.h"
#include "iocpengine/DnTcpChannel.h"
#include "iocpengine/DnTcpReactor.h"
#include "platform/Errors.h"

namespace tessil {

namespace {

// The caller must already have run the base Execute, which wipes the record, and called AddRef.
// iov must point to memory that lives as long as the operation, which is why callers pass their
// FWSABuf member. Nothing may touch the request after Recv, since its completion can be handled on
// another worker at once.
void IssueRecv(TDnTcpChannel* ch, platform::Overlapped* ov, const iovec* iov) {
    ov->iov = iov;
    ov->iovCount = 1;
    ov->spill = ch->ReadAheadTarget();
    platform::CompletionQueue* q = ch->Queue();
    if (!q) throw EDnException(ErrObjectNotActive, 0);
    q->Recv(ch->IoHandle(), ov);
}

}  // namespace

// ---- read ----------------------------------------------------------------------------

TDnTcpReadRequest::TDnTcpReadRequest(TDnTcpChannel* channel, void* key, IDnTcpReadHandler* handler,
                                     char* buf, uint32_t bufSize, bool mustAll)
    : TDnTcpRequest(channel, key, rtRead), FToRead(bufSize), FHandler(handler), FMustAll(mustAll) {
    FWSABuf = iovec{buf, bufSize};
    FStartBuffer = buf;
}

// The buffer is allocated after construction, so both the start pointer and the receive window are
// set again here. At least one byte is allocated, so the pointer is valid even for size 0.
TDnTcpReadRequest* TDnTcpReadRequest::CreateString(TDnTcpChannel* channel, void* key,
                                                   IDnTcpReadHandler* handler, uint32_t bufSize,
                                                   bool mustAll) {
    auto* r = new TDnTcpReadRequest(channel, key, handler, nullptr, bufSize, mustAll);
    r->FStrBuf.reset(new char[bufSize > 0 ? bufSize : 1]);
    r->FStartBuffer = r->FStrBuf.get();
    r->FWSABuf = iovec{r->FStrBuf.get(), bufSize};
    return r;
}

// FWSABuf describes the part of the buffer still to be filled, so the same code serves the first
// start and each continuation. With 100 bytes wanted and 30 in the cache, the receive is issued
// for 70 bytes at offset 30.
void TDnTcpReadRequest::Execute() {
    TDnTcpRequest::Execute();
    auto* dst = static_cast<char*>(FWSABuf.iov_base);
    const uint32_t missing = static_cast<uint32_t>(FWSABuf.iov_len);
    FRead = FChannel->ExtractFromCache(dst, missing);
    // A read of size 0 also has FRead equal to missing, but it must not complete here: CallHandler
    // takes zero bytes as a close.
    if (FRead == missing && FRead > 0) {
        // The cache supplied everything: complete without touching the socket.
        FWSABuf.iov_base = dst;
        // The window is left covering the cached bytes because SetTransferred will advance it by
        // the same count when the posted completion arrives; moving it here too would count them
        // twice.
        FWSABuf.iov_len = missing;
        PostCompletion(FRead);
        return;
    }
    FWSABuf.iov_base = dst + FRead;
    FWSABuf.iov_len = missing - FRead;
    AddRef();
    IssueRecv(FChannel, &FContext.FOverlapped, &FWSABuf);
}

void TDnTcpReadRequest::ReExecute() {
    FRead = 0;
    Execute();
}

// FRead holds the size of the last transfer alone; the total follows from what is left of the
// window.
void TDnTcpReadRequest::SetTransferred(uint32_t transferred) {
    FRead = transferred;
    FWSABuf.iov_base = static_cast<char*>(FWSABuf.iov_base) + transferred;
    FWSABuf.iov_len -= transferred;
}

// Another receive is needed only when the whole buffer was asked for, part of it is missing, the
// last transfer brought bytes and no error is recorded. Zero bytes end the read even if it is
// short.
bool TDnTcpReadRequest::IsComplete() {
    return !(FMustAll && FWSABuf.iov_len > 0 && FRead != 0 && FErrorCode == 0);
}

void TDnTcpReadRequest::CallHandler(TDnThreadContext* context) {
    if (!FHandler) return;
    if (FErrorCode != 0 || FRead == 0) {
        if (FRead != 0)
            FHandler->DoReadError(context, FChannel, FKey, FErrorCode);
        else
            FHandler->DoReadClose(context, FChannel, FKey);
        return;
    }
    // The length is the requested size minus what is still missing: a raw read of 100 bytes that
    // received 40 has 60 left in the window and reports 40.
    FHandler->DoRead(context, FChannel, FKey, FStartBuffer,
                     FToRead - static_cast<uint32_t>(FWSABuf.iov_len));
}

// ---- line ----------------------------------------------------------------------------

TDnTcpLineRequest::TDnTcpLineRequest(TDnTcpChannel* channel, void* key, IDnTcpLineHandler* handler,
                                     int32_t maxSize)
    : TDnTcpRequest(channel, key, rtRead), FToRead(maxSize), FHandler(handler), FMaxSize(maxSize) {
    // A throw here still returns the channel reference, because the base is already constructed
    // and its destructor runs.
    if (maxSize < 1) throw std::invalid_argument("line request: MaxSize must be at least 1");
    FRecv.resize(static_cast<size_t>(maxSize));
    FStartBuffer = FRecv.data();
}

// Returns the offset just past the first CR LF, or -1. A zero byte ends the search, so a line end
// behind one is not found. For "ab\r\n" the result is 4.
int32_t TDnTcpLineRequest::FindEol(const char* data, int32_t len) {
    for (int32_t i = 0; i + 1 < len; ++i) {
        if (data[i] == '\0') return -1;
        if (data[i] == '\r' && data[i + 1] == '\n') return i + 2;
    }
    return -1;
}

// FWasRead bytes are already in FRecv and FToRead is the room left, so each pass appends behind
// the earlier ones. With room for 16 and "GET a\r\nHost" in the cache, 11 bytes are taken, FindEol
// gives 7, the 4 bytes of "Host" go back and a completion of 7 is posted.
void TDnTcpLineRequest::Execute() {
    TDnTcpRequest::Execute();
    char* freePart = FRecv.data() + FWasRead;
    if (FChannel->CacheHasData()) {
        FRead = FChannel->ExtractFromCache(freePart, static_cast<uint32_t>(FToRead));
        // Only the new bytes are searched here. A CR that ended the previous pass and an LF that
        // starts this one are matched later by IsComplete, which searches from the start of the
        // buffer.
        int32_t p = FindEol(freePart, static_cast<int32_t>(FRead));
        if (p >= 0) {
            FChannel->InsertToCache(freePart + p, FRead - static_cast<uint32_t>(p));
            FRead = static_cast<uint32_t>(p);
        }
        // A completion of zero bytes would be reported as a close, so without cached bytes the
        // request goes to the socket.
        if (FRead != 0) {
            PostCompletion(FRead);
            return;
        }
    }
    FRead = 0;
    FWSABuf = iovec{freePart, static_cast<size_t>(FToRead)};
    AddRef();
    IssueRecv(FChannel, &FContext.FOverlapped, &FWSABuf);
}

// This does the accounting as well as the test, so it must run exactly once per completion: a
// second call would add FRead to FWasRead again.
bool TDnTcpLineRequest::IsComplete() {
    if (FErrorCode != 0 || FRead == 0) return true;
    FEolFound = false;
    FToRead -= static_cast<int32_t>(FRead);
    FWasRead += static_cast<int32_t>(FRead);
    int32_t p = FindEol(FRecv.data(), FWasRead);
    if (p >= 0) {
        const int32_t tail = FWasRead - p;
        // The tail came before anything read ahead into the cache, so it goes in front.
        FChannel->InsertToCache(FRecv.data() + p, static_cast<uint32_t>(tail));
        FToRead += tail;
        FWasRead -= tail;
        // The cut keeps the CR LF, so the handler receives the line with its terminator.
        FRecv.resize(static_cast<size_t>(p));
        FEolFound = true;
        return true;
    }
    // Without a line end the request goes on until the buffer is full; the handler then gets
    // maxSize bytes with eolFound false.
    return FToRead <= 0;
}

// When the connection ends in the middle of a line, DoLineClose is called and the bytes gathered
// so far are not handed over.
void TDnTcpLineRequest::CallHandler(TDnThreadContext* context) {
    if (!FHandler) return;
    if (FErrorCode != 0)
        FHandler->DoLineError(context, FChannel, FKey, FErrorCode);
    else if (FRead != 0)
        FHandler->DoLine(context, FChannel, FKey, FRecv, FEolFound);
    else
        FHandler->DoLineClose(context, FChannel, FKey);
}

// ---- write ---------------------------------------------------------------------------

TDnTcpWriteRequest::TDnTcpWriteRequest(TDnTcpChannel* channel, void* key,
                                       IDnTcpWriteHandler* handler, Kind kind)
    : TDnTcpRequest(channel, key, rtWrite), kind_(kind), FHandler(handler) {}

TDnTcpWriteRequest::TDnTcpWriteRequest(TDnTcpChannel* channel, void* key,
                                       IDnTcpWriteHandler* handler, const char* buf,
                                       uint32_t bufSize)
    : TDnTcpWriteRequest(channel, key, handler, Kind::Buffer) {
    data_ = buf;
    size_ = bufSize;
    FToWrite = bufSize;
    FStartBuffer = const_cast<char*>(buf);
}

// The pointers are taken after the move, from the request's own string, because moving a short
// string can change the address of its characters.
TDnTcpWriteRequest* TDnTcpWriteRequest::CreateString(TDnTcpChannel* channel, void* key,
                                                     IDnTcpWriteHandler* handler, std::string buf) {
    auto* r = new TDnTcpWriteRequest(channel, key, handler, Kind::String);
    r->FTempStorage = std::move(buf);
    r->data_ = r->FTempStorage.data();
    r->size_ = static_cast<uint32_t>(r->FTempStorage.size());
    r->FToWrite = r->size_;
    r->FStartBuffer = r->FTempStorage.data();
    return r;
}

// The request holds its own share of the string, which keeps the bytes alive until the request is
// freed. A null pointer becomes an empty write.
TDnTcpWriteRequest* TDnTcpWriteRequest::CreateShared(TDnTcpChannel* channel, void* key,
                                                     IDnTcpWriteHandler* handler,
                                                     std::shared_ptr<const std::string> buf) {
    auto* r = new TDnTcpWriteRequest(channel, key, handler, Kind::Shared);
    r->shared_ = buf ? std::move(buf) : std::make_shared<const std::string>();
    r->data_ = r->shared_->data();
    r->size_ = static_cast<uint32_t>(r->shared_->size());
    r->FToWrite = r->size_;
    r->FStartBuffer = const_cast<char*>(r->data_);
    return r;
}

TDnTcpWriteRequest* TDnTcpWriteRequest::CreateStream(TDnTcpChannel* channel, void* key,
                                                     IDnTcpWriteHandler* handler,
                                                     std::unique_ptr<std::istream> stream) {
    if (!stream) throw std::invalid_argument("stream write: no stream");
    auto* r = new TDnTcpWriteRequest(channel, key, handler, Kind::Stream);
    r->FStream = std::move(stream);
    r->FTempStorage.resize(TempStorageSize);
    r->ReadStream();
    return r;
}

// Sends the queue in chunks of at most TempStorageSize, each copied into the request first. Bytes
// leave the queue in SetTransferred, after they were sent, so the queue must outlive the request.
TDnTcpWriteRequest* TDnTcpWriteRequest::CreateQueue(TDnTcpChannel* channel, void* key,
                                                    IDnTcpWriteHandler* handler,
                                                    TDnDataQueue* queue) {
    if (!queue || queue->Size() == 0) throw std::invalid_argument("queue write: empty queue");
    auto* r = new TDnTcpWriteRequest(channel, key, handler, Kind::Queue);
    r->FDataQueue = queue;
    r->FTempStorage.resize(TempStorageSize);
    r->ReadQueue();
    return r;
}

// The request itself has a null key because each appended frame brings its own.
TDnTcpWriteRequest* TDnTcpWriteRequest::CreateOutput(TDnTcpChannel* channel,
                                                     IDnTcpWriteHandler* handler) {
    auto* r = new TDnTcpWriteRequest(channel, nullptr, handler, Kind::Output);
    r->out_ = TDnOutputBuffer::Take();
    return r;
}

TDnTcpWriteRequest::~TDnTcpWriteRequest() {
    TDnOutputBuffer::Give(std::move(out_));
}

// Valid only for requests made by CreateOutput, and only until Prepare first runs: the send then
// works from the buffer's contents, which must stay as they are.
void TDnTcpWriteRequest::AppendFrame(void* key, std::string_view head, std::string_view body) {
    out_->Append(key, head, body);
    size_ = out_->Size();
    FToWrite = size_;
}

void TDnTcpWriteRequest::AppendFrames(void* key, const TFrameRun& run) {
    out_->AppendFrames(key, run);
    size_ = out_->Size();
    FToWrite = size_;
}

void TDnTcpWriteRequest::AppendShared(void* key, std::shared_ptr<const std::string> frame) {
    out_->AppendShared(key, std::move(frame));
    size_ = out_->Size();
    FToWrite = size_;
}

void TDnTcpWriteRequest::ReadStream() {
    FStream->read(FTempStorage.data(), TempStorageSize);
    FToWrite = static_cast<uint32_t>(FStream->gcount());
    // A short read at the end sets failbit together with eofbit. Only failbit is cleared; with
    // eofbit still set the next read delivers nothing, so gcount is 0 and IsComplete ends the
    // write.
    FStream->clear(FStream->rdstate() & ~std::ios::failbit);
    FWSABuf = iovec{FTempStorage.data(), FToWrite};
    FWritten = 0;
    FStartBuffer = FTempStorage.data();
}

void TDnTcpWriteRequest::ReadQueue() {
    FToWrite = static_cast<uint32_t>(std::min<int32_t>(FDataQueue->Size(), TempStorageSize));
    std::memcpy(FTempStorage.data(), FDataQueue->Memory(), FToWrite);
    FWSABuf = iovec{FTempStorage.data(), FToWrite};
    FWritten = 0;
    FStartBuffer = FTempStorage.data();
}

// Takes this request's share of a send and returns the surplus, which belongs to the writes
// gathered behind it. With 20 bytes remaining and n = 50, sent_ grows by 20 and 30 is returned.
uint32_t TDnTcpWriteRequest::Consume(uint32_t n) {
    const uint32_t mine = std::min(n, Remaining());
    sent_ += mine;
    return n - mine;
}

void TDnTcpWriteRequest::Execute() {
    if (Prepare()) Issue();
}

// Fills the record for the next send and returns whether there is something to issue; on false the
// completion has already been posted and the request may be gone. Running() must be read before
// the base Execute sets it, as it is what separates a first start from a continuation.
bool TDnTcpWriteRequest::Prepare() {
    const bool continuing = Running();  // the rest after a partial send
    TDnTcpRequest::Execute();
    platform::Overlapped* ov = &FContext.FOverlapped;
    followers_ = 0;
    if (kind_ == Kind::Output) {
        if (!continuing) {
            // The first start, under the channel's lock. From here on the buffer does not
            // change: later frames go to a new write. A continuation runs without the
            // lock and leaves the channel alone.
            if (FChannel->openOutput_ == this) FChannel->openOutput_ = nullptr;
            size_ = out_->Size();
        }
        ov->iovCount = out_->Gather(sent_, &ov->iov);
    } else if (Gatherable()) {
        // gathered_ is tested too, so that a plain write of zero bytes, which no other send has
        // carried, still goes through the queue's Send.
        if (gathered_ && Remaining() == 0) {
            // Everything went out with an earlier request's send.
            PostCompletion(0);
            return false;
        }
        FWSABuf = iovec{const_cast<char*>(data_) + sent_, Remaining()};
        const iovec* iov = &FWSABuf;
        int count = 1;
        {
            // The lock covers the channel's write queue while GatherWrites looks for later writes
            // to send along. It may point iov to a longer list than this request's single entry.
            std::lock_guard<TDnTcpChannel> lock(*FChannel);
            count = FChannel->GatherWrites(this, &iov);
        }
        ov->iov = iov;
        ov->iovCount = count;
    } else {
        ov->iov = &FWSABuf;
        ov->iovCount = 1;
    }
    return true;
}

void TDnTcpWriteRequest::Issue() {
    platform::CompletionQueue* q = FChannel->Queue();
    if (!q) throw EDnException(ErrObjectNotActive, 0);
    AddRef();
    q->Send(FChannel->IoHandle(), &FContext.FOverlapped);
}

// One send may cover several requests. This one takes its own bytes first and the channel spreads
// the rest: with 100 bytes here, followers of 50 and 30 and 120 sent, 20 are left to distribute.
// Stream and queue writes instead move their window within the current chunk.
void TDnTcpWriteRequest::SetTransferred(uint32_t transferred) {
    if (Contiguous()) {
        uint32_t rest = Consume(transferred);
        FWritten = sent_;
        if (followers_ > 0) {
            std::lock_guard<TDnTcpChannel> lock(*FChannel);
            FChannel->DistributeGathered(this, rest);
            followers_ = 0;
        }
        return;
    }
    FWritten = transferred;
    FWSABuf.iov_base = static_cast<char*>(FWSABuf.iov_base) + transferred;
    FWSABuf.iov_len -= transferred;
    if (kind_ == Kind::Queue) FDataQueue->Delete(static_cast<int32_t>(transferred));
}

// For stream and queue writes this also loads the next chunk, so a false result leaves the window
// ready for the next Execute. The unsent rest of a chunk must go out first, because loading
// overwrites the temporary storage.
bool TDnTcpWriteRequest::IsComplete() {
    if (FErrorCode != 0) return true;
    if (Contiguous()) return Remaining() == 0;
    if (FWSABuf.iov_len > 0) return false;
    if (kind_ == Kind::Stream) {
        ReadStream();
        return FToWrite == 0;
    }
    if (FDataQueue->Size() == 0) return true;
    ReadQueue();
    return false;
}

void TDnTcpWriteRequest::CallHandler(TDnThreadContext* context) {
    if (kind_ == Kind::Output) {
        // One completion per frame, in the order they were appended.
        if (!FHandler) return;
        if (FErrorCode == 0) {
            FHandler->DoWriteFrames(context, FChannel, *out_);
            return;
        }
        // After an error every frame is reported as failed, even if a partial send had already
        // carried some of them.
        for (const TDnOutputMark& m : out_->marks)
            FHandler->DoWriteError(context, FChannel, m.key, FErrorCode);
        return;
    }
    if (FHandler) {
        if (FErrorCode != 0)
            FHandler->DoWriteError(context, FChannel, FKey, FErrorCode);
        else if (FStream)
            FHandler->DoWriteStream(context, FChannel, FKey, *FStream);
        else
            FHandler->DoWrite(context, FChannel, FKey, FStartBuffer, FWritten);
    }
    // The handler has returned, so the stream and the chunk storage can go now. A String write
    // keeps its storage because data_ points into it.
    FStream.reset();
    if (kind_ != Kind::String) FTempStorage = std::string();
}

// ---- close ---------------------------------------------------------------------------

TDnTcpCloseRequest::TDnTcpCloseRequest(TDnTcpChannel* channel, void* key,
                                       IDnTcpCloseHandler* handler, bool brutal)
    : TDnTcpRequest(channel, key, brutal ? rtBrutalClose : rtClose),
      FHandler(handler),
      FBrutal(brutal) {}

// The close is finished here, yet its handler runs through a posted completion, so it is called by
// a worker and not inside the caller's Close.
void TDnTcpCloseRequest::Execute() {
    TDnTcpRequest::Execute();
    FChannel->CloseSocketHandle();
    PostCompletion(0);
}

void TDnTcpCloseRequest::CallHandler(TDnThreadContext* context) {
    if (FHandler) {
        if (FErrorCode != 0)
            FHandler->DoCloseError(context, FChannel, FKey, FErrorCode);
        else
            FHandler->DoClose(context, FChannel, FKey);
    }
    {
        // Requests still waiting are dropped after the close handler has run. The braces end the
        // lock before the reactor is called.
        std::lock_guard<TDnTcpChannel> lock(*FChannel);
        FChannel->DeleteNonActiveRequests();
    }
    // Removal comes last. The channel reference this request took when built keeps FChannel valid
    // until the request itself is freed.
    if (TDnTcpReactor* reactor = FChannel->Reactor()) reactor->RemoveChannel(FChannel);
}

}  // namespace tessil
