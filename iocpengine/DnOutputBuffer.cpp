// Per-thread pools of output buffers. Each pool is touched only by its own thread; the
// process-wide byte count is a relaxed atomic for the memory measurement.
#include "iocpengine/DnOutputBuffer.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace tessil {

namespace {

// A buffer larger than this after a burst is freed rather than pooled.
constexpr size_t kKeepBytes = 64 * 1024;
constexpr size_t kKeepMarks = 1024;
// What one thread's pool may hold. A worker's round of room chat writes to every member
// of the busy rooms (hundreds of connections, a few KiB each), so both bounds allow a
// round's worth: with less, most of such a round's buffers come from the heap and go back
// to it. What a pool holds beyond its recent need is let go by Age.
constexpr size_t kPoolBuffers = 1024;
constexpr size_t kPoolBytes = 4 * 1024 * 1024;
// A new buffer starts small (a reply is about a hundred bytes) and grows with its rounds;
// a pooled one keeps what it grew to.
constexpr size_t kInitialBytes = 256;
constexpr size_t kInitialMarks = 4;

std::atomic<uint64_t> pooledBytes{0};
std::atomic<uint64_t> releasedBytes{0};

struct TPool {
    std::vector<std::unique_ptr<TDnOutputBuffer>> free;
    size_t bytes = 0;
    size_t lowWater = 0;  // fewest buffers the pool held since the last look
    uint32_t rounds = 0;
    ~TPool() { pooledBytes.fetch_sub(bytes, std::memory_order_relaxed); }

    // Frees the `n` buffers at the bottom of the pool: Take reuses the most recently
    // pooled first, so these are the ones untouched longest.
    void Drop(size_t n) {
        n = std::min(n, free.size());
        size_t dropped = 0;
        for (size_t i = 0; i < n; ++i) dropped += free[i]->Capacity();
        free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(n));
        bytes -= dropped;
        pooledBytes.fetch_sub(dropped, std::memory_order_relaxed);
        releasedBytes.fetch_add(dropped, std::memory_order_relaxed);
    }
};

TPool& Pool() {
    thread_local TPool pool;
    return pool;
}

}  // namespace

std::unique_ptr<TDnOutputBuffer> TDnOutputBuffer::Take() {
    TPool& pool = Pool();
    if (pool.free.empty()) {
        pool.lowWater = 0;
        auto b = std::make_unique<TDnOutputBuffer>();
        b->bytes.reserve(kInitialBytes);
        b->marks.reserve(kInitialMarks);
        return b;
    }
    std::unique_ptr<TDnOutputBuffer> b = std::move(pool.free.back());
    pool.free.pop_back();
    pool.lowWater = std::min(pool.lowWater, pool.free.size());
    const size_t size = b->Capacity();
    pool.bytes -= size;
    pooledBytes.fetch_sub(size, std::memory_order_relaxed);
    return b;
}

void TDnOutputBuffer::Give(std::unique_ptr<TDnOutputBuffer> buffer) {
    if (!buffer) return;
    TPool& pool = Pool();
    const size_t size = buffer->Capacity();
    if (pool.free.size() >= kPoolBuffers || pool.bytes + size > kPoolBytes ||
        buffer->bytes.capacity() > kKeepBytes || buffer->marks.capacity() > kKeepMarks ||
        buffer->shared.capacity() > kKeepMarks)
        return;  // freed with the unique_ptr
    buffer->Clear();
    pool.bytes += size;
    pooledBytes.fetch_add(size, std::memory_order_relaxed);
    pool.free.push_back(std::move(buffer));
}

void TDnOutputBuffer::Age(bool idle) {
    TPool& pool = Pool();
    if (idle) {
        pool.Drop(pool.free.size());
    } else {
        if (++pool.rounds < kAgeRounds) return;
        // Buffers that stayed in the pool through all those rounds were not needed.
        pool.Drop(pool.lowWater);
    }
    pool.rounds = 0;
    pool.lowWater = pool.free.size();
}

uint64_t TDnOutputBuffer::ReleasedBytes() {
    return releasedBytes.load(std::memory_order_relaxed);
}

namespace {

// Room for `more` elements, growing geometrically (reserve alone would grow by exactly
// what is asked and make a burst of appends quadratic).
template <typename C>
void MakeRoom(C& c, size_t more) {
    if (c.capacity() - c.size() >= more) return;
    c.reserve(std::max(c.size() + more, c.capacity() * 2));
}

}  // namespace

// Both appends make room first, so a failed allocation leaves the buffer as it was.
void TDnOutputBuffer::Append(void* key, std::string_view head, std::string_view body) {
    const size_t size = head.size() + body.size();
    MakeRoom(marks, 1);
    MakeRoom(bytes, size);
    bytes.append(head).append(body);
    marks.push_back(TDnOutputMark{Size() + static_cast<uint32_t>(size), 0, key});
}

void TDnOutputBuffer::AppendFrames(void* key, const TFrameRun& run) {
    if (run.count == 0) return;
    const uint32_t size = run.ends[run.count - 1] - run.start;
    MakeRoom(marks, run.count);
    MakeRoom(bytes, size);
    const uint32_t base = Size() - run.start;
    bytes.append(run.origin + run.start, size);
    for (size_t i = 0; i < run.count; ++i)
        marks.push_back(TDnOutputMark{base + run.ends[i], 0, key});
}

void TDnOutputBuffer::AppendShared(void* key, std::shared_ptr<const std::string> frame) {
    const auto size = static_cast<uint32_t>(frame->size());
    MakeRoom(marks, 1);
    MakeRoom(shared, 1);
    shared.push_back(std::move(frame));
    marks.push_back(TDnOutputMark{Size() + size, static_cast<uint32_t>(shared.size()), key});
}

int TDnOutputBuffer::Gather(uint32_t from, const iovec** iov) {
    iov_.clear();
    if (shared.empty()) {
        // Only copied frames: the stream is `bytes` itself.
        single_ = iovec{bytes.data() + from, size_t{Size() - from}};
        *iov = &single_;
        return 1;
    }
    // Skip the frames wholly sent since the last call.
    while (cursorMark_ < marks.size() && marks[cursorMark_].end <= from) {
        if (marks[cursorMark_].shared == 0) cursorLocal_ += marks[cursorMark_].end - cursorStart_;
        cursorStart_ = marks[cursorMark_].end;
        ++cursorMark_;
    }
    uint32_t start = cursorStart_;
    size_t local = cursorLocal_;
    for (size_t i = cursorMark_; i < marks.size(); ++i) {
        const TDnOutputMark& m = marks[i];
        const uint32_t skip = start > from ? 0 : from - start;
        const uint32_t size = m.end - start;
        start = m.end;
        char* p;
        if (m.shared != 0) {
            p = const_cast<char*>(shared[m.shared - 1]->data());
        } else {
            p = bytes.data() + local;
            local += size;
        }
        p += skip;
        const size_t n = size - skip;
        if (!iov_.empty() && static_cast<char*>(iov_.back().iov_base) + iov_.back().iov_len == p) {
            iov_.back().iov_len += n;
            continue;
        }
        if (iov_.size() == kMaxIov) break;
        iov_.push_back(iovec{p, n});
    }
    *iov = iov_.data();
    return static_cast<int>(iov_.size());
}

size_t TDnOutputBuffer::Capacity() const {
    return bytes.capacity() + marks.capacity() * sizeof(TDnOutputMark) +
           shared.capacity() * sizeof(shared[0]) + iov_.capacity() * sizeof(iovec);
}

void TDnOutputBuffer::Clear() {
    bytes.clear();
    marks.clear();
    shared.clear();
    iov_.clear();
    cursorMark_ = 0;
    cursorStart_ = 0;
    cursorLocal_ = 0;
}

uint64_t TDnOutputBuffer::PooledBytes() {
    return pooledBytes.load(std::memory_order_relaxed);
}

}  // namespace tessil
