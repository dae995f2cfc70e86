// Runtime primitives, the data queue, the engine logger, the socket-library switch and
// the simple executor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "iocpengine/DnDataQueue.h"
#include "iocpengine/DnException.h"
#include "iocpengine/DnExecutor.h"
#include "iocpengine/DnLogger.h"
#include "iocpengine/DnRuntime.h"
#include "iocpengine/DnTcpChannel.h"
#include "iocpengine/DnWinSockMgr.h"

namespace tessil {
namespace {

// Exercises the engine's building blocks one at a time, without a reactor or a connected socket.
// Small subclasses count destructor calls or record the thread or context they are given, which
// turns ownership and call order into plain values to compare. Statics that local classes write to
// are reset at the start of their test, and process-wide counters are compared with their values
// on entry, so repeated runs in one process do not disturb each other. Several tests are one
// sequence on a single object, where each expectation depends on the calls before it.
TEST(Exception, MessageRules) {
    EDnException plain(ErrCannotSetTimeOutTwice, 0);
    EXPECT_EQ(plain.Message(), "");
    EXPECT_EQ(plain.ErrorMessage(), "Cannot set timeout twice to channel.");

    EDnException detailed(1, 7, "abc");
    EXPECT_EQ(detailed.Message(), "Error code is 1. Error subcode is 7. Details are abc");
    EXPECT_EQ(detailed.ErrorMessage(), "Invalid parameter passed to function. Details are: abc");

    EDnWindowsException sys(EACCES);
    EXPECT_EQ(sys.ErrorCode(), ErrWin32);
    EXPECT_EQ(sys.ErrorSubCode(), EACCES);
    EXPECT_EQ(sys.Message(), "");
    EXPECT_EQ(sys.ErrorMessage(), "Win32 system error. Details are: " + GetErrorText(EACCES));
    EXPECT_FALSE(GetErrorText(EACCES).empty());
    EXPECT_STREQ(ExceptionMessages[ErrSSL], "OpenSSL error");
}

TEST(Runtime, ObjectCountStartsAtOneAndTheLastReleaseDestroys) {
    static std::atomic<int> destroyed;
    destroyed = 0;  // a static, so that the local class can count; fresh for each run
    struct Probe : TDnObject {
        ~Probe() override { ++destroyed; }
    };
    // The creator holds the first reference, so one ObjAddRef gives 2 and two releases are needed.
    // After the second, p dangles, which is why the result is read from the static counter.
    auto* p = new Probe;
    EXPECT_EQ(p->ObjAddRef(), 2);
    EXPECT_EQ(p->ObjRelease(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(p->ObjRelease(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(Runtime, EventIsAutoReset) {
    TDnEvent e;
    EXPECT_EQ(e.WaitFor(0), dwrTimeOut);
    // The signal is stored until a wait takes it: the first wait afterwards succeeds and consumes
    // it, and the next one times out.
    e.SetEvent();
    EXPECT_EQ(e.WaitFor(0), dwrSignaled);
    EXPECT_EQ(e.WaitFor(0), dwrTimeOut);
    // Starts with one permit out of a maximum of one. The two releases further down therefore
    // leave a single permit, and the second wait after them times out.
    TDnSemaphore s(1, 1);
    EXPECT_EQ(s.Wait(0), dwrSignaled);
    EXPECT_EQ(s.Wait(0), dwrTimeOut);
    s.Release();
    s.Release();  // beyond the maximum: ignored
    EXPECT_EQ(s.Wait(0), dwrSignaled);
    EXPECT_EQ(s.Wait(0), dwrTimeOut);
}

TEST(Runtime, ThreadThatRaisesStillDestroysItsContextAndEnds) {
    struct Raiser : TDnThread {
        std::atomic<bool> destroyed{false};
        TDnThread* seen = nullptr;
        // The wait belongs in the derived destructor: once the base destructor runs, the overrides
        // and the members the thread uses are already gone.
        ~Raiser() override { WaitFor(); }
        void CreateContext() override {}
        void DestroyContext() override { destroyed = true; }
        void ThreadRoutine() override {
            // A plain pointer is enough, since the test reads it only after WaitFor has seen the
            // thread end.
            seen = CurrentDnThread();
            throw EDnException(ErrInvalidConfig, 0);
        }
    } t;
    t.Run();
    t.WaitFor();
    EXPECT_TRUE(t.destroyed.load());
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.seen, &t);
}

TEST(DataQueue, GrowthRoundsToTheIncrement) {
    struct Case {
        int32_t initial, increment;
        std::vector<int32_t> appends;
        int32_t capacity;
    };
    // When data no longer fits, the needed size is rounded up to a multiple of the increment. With
    // 10 and 4, appending 11 bytes gives 12, not 10 + 4 = 14. Appending 16384 and then 1 needs
    // 16385, which rounds to 24576. Ten bytes fit exactly, so the capacity stays 10 although that
    // is no multiple of 4.
    const Case cases[] = {
        {8192, 8192, {8193}, 16384}, {8192, 8192, {16384, 1}, 24576},
        {10, 4, {11}, 12},           {10, 4, {12}, 12},
        {10, 4, {10}, 10},
    };
    for (const Case& c : cases) {
        TDnDataQueue q(c.initial, c.increment);
        int32_t total = 0;
        for (int32_t n : c.appends) {
            std::string bytes(static_cast<size_t>(n), 'x');
            q.Append(bytes.data(), n);
            total += n;
        }
        EXPECT_EQ(q.Capacity(), c.capacity) << c.initial << "/" << c.increment;
        EXPECT_EQ(q.Size(), total);
    }
}

TEST(DataQueue, ExtractReadsAndBlocks) {
    TDnDataQueue q(16, 16);
    const char bytes[] = {1, 2, 3, 4, 5, 6};
    q.Append(bytes, 6);
    char out[10] = {};
    EXPECT_EQ(q.Extract(out, 3), 3);
    EXPECT_EQ(std::string(out, 3), std::string("\1\2\3"));
    EXPECT_EQ(q.ReadByte(), 4);
    EXPECT_EQ(q.Delete(0), 0);
    // Three bytes went to Extract and one to ReadByte, so a request for 10 returns the 2 that
    // remain. Extract accepts a short result, unlike ReadBlock below.
    EXPECT_EQ(q.Extract(out, 10), 2);
    EXPECT_EQ(q.Size(), 0);

    const char le[] = {1, 2, 3, 4};
    q.Append(le, 4);
    EXPECT_TRUE(q.IsInteger());
    // The first byte is the lowest: 1 + 2 * 256 and so on gives 0x04030201.
    EXPECT_EQ(q.ReadInteger(), 0x04030201);
    EXPECT_EQ(q.Size(), 0);

    q.AppendString("");
    EXPECT_EQ(q.Size(), 0);
    q.AppendString("abcd");
    try {
        // ReadBlock is all or nothing: asking for 5 of 4 bytes raises and leaves the queue as it
        // was, so the read of 4 afterwards still succeeds.
        q.ReadBlock(5);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "!!!");
    }
    EXPECT_EQ(q.Size(), 4);
    EXPECT_EQ(q.ReadBlock(4), "abcd");
    EXPECT_EQ(q.Size(), 0);
    // SetSize does not grow the buffer; a size beyond the capacity raises.
    EXPECT_THROW(q.SetSize(q.Capacity() + 1), EAssertionFailed);

    std::istringstream in("stream!");
    q.AppendFromStream(in, 7);
    EXPECT_EQ(q.ReadBlock(7), "stream!");
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as written, so the tests can check for the line ending \r\n.
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(Logger, LevelFilterLineFormatAndAppending) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/dnlogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/engine.log";
    {
        TDnFileLogger log;
        log.SetFileName(path);
        log.SetMinLevel(llCritical);
        log.LogMsg(llMandatory, "inactive");  // nothing, no error
        log.SetActive(true);
        // The file name cannot change while the log is active.
        EXPECT_THROW(log.SetFileName("other.log"), EDnException);
        log.LogMsg(llMandatory, "m");
        log.LogMsg(llCritical, "c");
        log.LogMsg(llSerious, "dropped");
        log.SetActive(false);
        log.SetActive(true);  // appends by default
        log.SetShowDateTime(false);
        log.SetShowProcessId(true);
        log.LogMsg(llCritical, "again");
        log.SetActive(false);
    }
    const std::string text = ReadFile(path);
    EXPECT_EQ(text.find("inactive"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find(" : m\r\n"), std::string::npos);
    EXPECT_NE(text.find(" : c\r\n"), std::string::npos);
    // With the date off and the process id on, the id is padded on the left to 5 places: process
    // 812 would write "  812 : again".
    EXPECT_NE(text.find(AppendToWidth(std::to_string(getpid()), 5) + " : again\r\n"),
              std::string::npos);
    std::remove(path.c_str());
    rmdir(dir);

    TDnFileLogger widths;
    // A width of 2 is refused and the previous 5 stays, while 3 is accepted. AppendToWidth only
    // pads, so a longer number is never cut.
    EXPECT_THROW(widths.SetProcessIdWidth(2), EDnException);
    EXPECT_EQ(widths.ProcessIdWidth(), 5);
    widths.SetProcessIdWidth(3);
    EXPECT_EQ(widths.ProcessIdWidth(), 3);
    EXPECT_EQ(AppendToWidth("812", 5), "  812");
    EXPECT_EQ(AppendToWidth("1234567", 5), "1234567");
}

TEST(WinSockMgr, OwesOneCleanupPerStartup) {
    const int startups = TDnWinSockMgr::StartupCount();
    const int cleanups = TDnWinSockMgr::CleanupCount();
    {
        TDnWinSockMgr mgr;
        mgr.SetActive(true);
        // Switching on twice counts as one startup, and switching off twice as one cleanup. The
        // last switch-on is left for the destructor to balance, which makes two cleanups in all.
        mgr.SetActive(true);
        EXPECT_EQ(TDnWinSockMgr::StartupCount(), startups + 1);
        mgr.SetActive(false);
        mgr.SetActive(false);
        EXPECT_EQ(TDnWinSockMgr::CleanupCount(), cleanups + 1);
        mgr.SetActive(true);
    }  // the destructor switches off
    EXPECT_EQ(TDnWinSockMgr::CleanupCount(), cleanups + 2);
}

// Keeps every message with its numeric level in front and does no filtering of its own, so a test
// can see the level the executor logged with.
class ListLogger : public TDnAbstractLogger {
  public:
    void LogMsg(TDnLogLevel level, std::string_view msg) override {
        lines.push_back(std::to_string(level) + ":" + std::string(msg));
    }
    std::vector<std::string> lines;
};

TEST(Executor, RunsHandlersFreesPureSignalsAndLogsExceptions) {
    static int freed;
    static TDnThreadContext* seen;
    freed = 0;  // statics, so that the local class can record; fresh for each run
    seen = nullptr;
    struct Signal : TDnTcpRequest {
        bool raise;
        explicit Signal(bool r) : TDnTcpRequest(nullptr, nullptr, rtTimeoutEvent), raise(r) {}
        ~Signal() override { ++freed; }
        void ReExecute() override {}
        TDnIORequestType RequestType() const override { return rtTimeoutEvent; }
        // Marks the request as one the executor deletes after its handler, which the count in the
        // destructor confirms.
        bool IsPureSignal() const override { return true; }
        void CallHandler(TDnThreadContext* c) override {
            // Recorded before the possible raise, so the context is seen in both cases.
            seen = c;
            if (raise) throw std::runtime_error("handler failed");
        }
        void SetTransferred(uint32_t) override {}
    };
    TDnThreadContext ctx;
    TDnThreadContext* destroyed = nullptr;
    TDnSimpleExecutor ex;
    ListLogger log;
    ex.SetLogger(&log);
    ex.SetLogLevel(llImportant);
    // The context lives on the test's stack, so the destroy callback only notes the pointer and
    // must not delete it.
    ex.SetOnCreateContext([&](TDnThread*) { return &ctx; });
    ex.SetOnDestroyContext([&](TDnThreadContext* c) { destroyed = c; });
    ex.SetActive(true);
    EXPECT_TRUE(ex.PostEvent(new Signal(false)));
    // Checked with no wait in between: PostEvent runs the handler before it returns.
    EXPECT_EQ(seen, &ctx);
    // An exception from the handler does not reach the caller. It is logged at the level set
    // above, the request is still freed and PostEvent returns true.
    EXPECT_TRUE(ex.PostEvent(new Signal(true)));
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(log.lines, std::vector<std::string>{"3:handler failed"});
    EXPECT_TRUE(ex.PostEvent(nullptr));
    ex.SetActive(false);
    EXPECT_EQ(destroyed, &ctx);
}

TEST(ChannelState, TimeOutIsSetOnceAndTheCacheKeepsOrder) {
    TDnTcpChannel ch(nullptr);
    ch.SetTimeOut(30);
    try {
        // Even the same value is refused; what counts is that a timeout was already set.
        ch.SetTimeOut(30);
        FAIL();
    } catch (const EDnException& e) {
        EXPECT_EQ(e.ErrorCode(), ErrCannotSetTimeOutTwice);
    }
    EXPECT_EQ(ch.TimeOut(), 30u);

    EXPECT_EQ(ch.Add2Cache("cd", 2), 2u);
    // InsertToCache puts its bytes in front of what is cached, so "ab" comes out before the "cd"
    // added earlier.
    ch.InsertToCache("ab", 2);
    char out[10];
    EXPECT_EQ(ch.ExtractFromCache(out, 10), 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    EXPECT_FALSE(ch.CacheHasData());
    EXPECT_EQ(ch.Add2Cache("x", 0), 0u);

    // Nothing is allocated for an idle channel; the outgoing queue only on first use.
    EXPECT_EQ(ch.HeapBytes(), 0u);
    ch.Outgoing().AppendString("q");
    // One byte was appended, yet at least 8192 are counted, because the queue allocates a whole
    // buffer on first use.
    EXPECT_GE(ch.HeapBytes(), 8192u);
}

}  // namespace
}  // namespace tessil
