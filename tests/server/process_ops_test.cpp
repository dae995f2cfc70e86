// TessilServiceApp operated as a service: each cause that keeps it from running ends a
// headless start with status 1 and one line on standard error (and shows in the panel
// otherwise), --version, SIGHUP reopening the file log, JSON log lines, and /healthz and
// /metrics in headless and panel modes, the metrics read by the Prometheus client's own
// parser. Each test runs the built executable on free ports.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/server/support/AppProcess.h"
#include "tests/server/support/AppTestClient.h"

namespace tessil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::AppProcess;
using apptest::Panel;
using apptest::UniqueName;

// These tests run the executable the way a service manager, a log rotator and a metrics scraper
// would. Small helpers feed them: one occupies a port, one reads the metrics port from standard
// error, and one passes a metrics body through the Prometheus client's Python parser and returns a
// map from sample name to value. The fixture gives each test its own instance name and log folder.
// Ports chosen by the system are learned from the running process, so a test has to wait for them
// before it connects.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts line breaks, so a last line without one is not counted. A result of 1 therefore also
// means that the message was properly ended.
size_t Lines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A listening socket on a free loopback port, held for the test's life.
class BusyPort {
  public:
    BusyPort() {
        // Close-on-exec keeps the socket out of the processes the tests start; a child that
        // inherited it would hold the port as well.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        // Port 0 asks the system for a free port; getsockname below finds out which one it gave.
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~BusyPort() { ::close(fd_); }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The samples of a Prometheus text body as the official client's parser reads them:
// "name{label=value,...}" -> value. Empty when the parser rejects the body.
std::map<std::string, double> ParseMetrics(const std::string& body, std::string* error) {
    const fs::path file = fs::path(::testing::TempDir()) / (UniqueName("metrics") + ".txt");
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before Python opens the file.
    std::ofstream(file, std::ios::binary) << body;
    // The script stands in single quotes for the shell, so it uses only double quotes itself.
    // Labels are sorted to give each sample one fixed key, and a sample without labels ends in
    // "{}". Standard error is merged in, so a parser exception becomes the error text.
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families as parse\n"
        "for f in parse(open(sys.argv[1]).read()):\n"
        "    for s in f.samples:\n"
        "        labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
        "        print(s.name + \"{\" + labels + \"} \" + repr(s.value))\n' " +
        file.string() + " 2>&1";
    std::map<std::string, double> out;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) text += buf;
    const int rc = p ? ::pclose(p) : -1;
    fs::remove(file);
    // An exception in the parser makes Python exit with a nonzero status, and pclose passes that
    // on.
    if (rc != 0) {
        *error = text;
        return {};
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Splits at the last blank, since a label value may contain blanks itself. The line
        // "tessil_requests_total{command=LOGIN} 1.0" becomes the key up to the closing brace and
        // the value 1.
        const auto blank = line.rfind(' ');
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// "metrics http://127.0.0.1:PORT/metrics" from the banner.
uint16_t MetricsPort(AppProcess& app) {
    // Up to 1000 rounds of 10 ms, so roughly ten seconds before giving up with 0, which callers
    // treat as failure.
    for (int i = 0; i < 1000; ++i) {
        const std::string err = app.Err();
        const auto at = err.find("metrics http://127.0.0.1:");
        // The line break must have arrived too, or a port such as 40123 might be read as 401. The
        // offset 25 is the length of the text searched for, and atoi stops at the slash after the
        // digits.
        if (at != std::string::npos && err.find('\n', at) != std::string::npos)
            return static_cast<uint16_t>(std::atoi(err.c_str() + at + 25));
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

// Unique names let these tests run beside others without meeting their instance check or their log
// files.
class ProcessOps : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(apptest::AppPath()));
        logDir = fs::path(::testing::TempDir()) / UniqueName("opslogs");
        fs::create_directories(logDir);
        instance = UniqueName("ops");
    }
    void TearDown() override { fs::remove_all(logDir); }
    // The test's options come after the common ones, so a later --log-dir replaces the one given
    // here. The case of the unwritable log folder depends on that.
    std::vector<std::string> Args(std::vector<std::string> more) {
        std::vector<std::string> a{"--instance",    instance,    "--log-dir",
                                   logDir.string(), "--workers", "2"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    fs::path logDir;
    std::string instance;
};

TEST_F(ProcessOps, HeadlessStartEndsWithOneLineNamingTheCause) {
    BusyPort busy;
    // A path below a plain file can never become a folder, whatever rights the test runs with,
    // which makes it a dependable unwritable log folder.
    const fs::path notADir = logDir / "plain-file";
    std::ofstream(notADir) << "x";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string cause;
    };
    // A port that is free when chosen, so the cases about other causes do not fail on the game
    // port. For the same reason they turn the operations endpoint off unless it is the subject.
    const std::string gamePort = std::to_string(apptest::FreePort());
    const std::vector<Case> cases = {
        {"game port in use",
         {"--port", std::to_string(busy.Port()), "--ops", "off"},
         "cannot listen on port " + std::to_string(busy.Port())},
        {"log folder not writable",
         {"--port", gamePort, "--ops", "off", "--log-dir", (notADir / "logs").string()},
         "the log folder " + (notADir / "logs").string() + " cannot be written"},
        {"settings file missing",
         {"--port", gamePort, "--ops", "off", "--config", (logDir / "none.ini").string()},
         "settings file " + (logDir / "none.ini").string() + ": No such file or directory"},
        {"settings file is a folder",
         {"--port", gamePort, "--ops", "off", "--config", logDir.string()},
         "is a directory"},
        {"operations port in use",
         {"--port", gamePort, "--ops", "127.0.0.1:" + std::to_string(busy.Port())},
         "operations endpoint: cannot listen on 127.0.0.1:" + std::to_string(busy.Port())},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--headless", "--start"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        AppProcess app(Args(args));
        // Status 1 lets a service manager tell a failed start from an orderly end, which gives 0.
        EXPECT_EQ(app.Wait(15s), 1) << c.name << ": " << app.Err();
        EXPECT_THAT(app.Err(), StartsWith("TessilServiceApp: ")) << c.name;
        EXPECT_THAT(app.Err(), HasSubstr(c.cause)) << c.name;
        // Exactly one line: the cause must not be repeated or followed by further messages.
        EXPECT_EQ(Lines(app.Err()), 1u) << c.name << ": " << app.Err();
    }
}

TEST_F(ProcessOps, WithThePanelTheCauseIsShownAndThePanelKeepsServing) {
    const fs::path missing = logDir / "missing.ini";
    AppProcess app(Args({"--panel", "127.0.0.1:0", "--config", missing.string()}));
    Panel panel(app.PanelPort());
    const std::string state = panel.State();
    // The same kind of cause that ends a headless start is only shown here, because someone at the
    // panel can act on it.
    EXPECT_THAT(state, HasSubstr("[ERR] settings file " + missing.string()));
    EXPECT_TRUE(app.Running());
    // The settings error does not block the server: START still works afterwards.
    ASSERT_TRUE(panel.Press("start"));
    EXPECT_THAT(panel.State(), HasSubstr("\"Start\""));
    ASSERT_TRUE(panel.Press("close"));
    EXPECT_EQ(app.Wait(15s), 0);
    EXPECT_THAT(ReadAll(logDir / "TessilServiceApp.log"), HasSubstr("Startup : settings file "));
}

TEST_F(ProcessOps, VersionAnswersWithoutStarting) {
    AppProcess app({"--version"});
    EXPECT_EQ(app.Wait(5s), 0);
    // An exact comparison, so nothing else may be printed. The version macro is a string literal
    // that the compiler joins with its neighbours.
    EXPECT_EQ(app.Out(), "TessilServiceApp " TESSIL_VERSION "\n");
}

TEST_F(ProcessOps, SighupStartsANewFileLogAfterARotation) {
    AppProcess app(Args({"--headless", "--ops", "off"}));
    const fs::path log = logDir / "TessilServiceApp.log";
    for (int i = 0; i < 500 && ReadAll(log).find("Server : Create") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_THAT(ReadAll(log), HasSubstr("Server : Create"));
    // Renaming does not affect a file that is already open, so until it reopens its log the
    // process would go on writing to the renamed file.
    fs::rename(log, logDir / "TessilServiceApp.log.1");  // what logrotate does

    app.Signal(SIGHUP);
    // The new file appears only once the signal has been handled, so its existence is what to wait
    // for.
    for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_THAT(ReadAll(log), HasSubstr("Server : logs reopened (SIGHUP)"));
    // The reopening line belongs to the new file alone; finding it here would mean it was written
    // before the switch.
    EXPECT_THAT(ReadAll(logDir / "TessilServiceApp.log.1"), Not(HasSubstr("reopened")));
    EXPECT_TRUE(app.Running());
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(15s), 0);
}

TEST_F(ProcessOps, JsonLinesOnStandardOutput) {
    const uint16_t port = apptest::FreePort();
    AppProcess app(Args(
        {"--headless", "--start", "--log-json", "--ops", "off", "--port", std::to_string(port)}));
    ASSERT_TRUE(app.WaitOut("\"msg\":\"Start\"}\n")) << app.Out() << app.Err();
    apptest::AppTestClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Handshake();
    // The user name contains an escaped quote, so the logged request needs a second level of
    // escaping.
    client.Request(R"({"cmd":"LOGIN","usrid":"j\"k","pass":"secret","gcode":"G"})");
    ASSERT_TRUE(app.WaitOut("LOGIN")) << app.Out();
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(15s), 0);
    // Read after the exit, so the lines of the closing sequence are checked as well.
    std::istringstream out(app.Out());
    std::string line;
    while (std::getline(out, line)) {
        EXPECT_THAT(line, StartsWith("{\"time\":\"20")) << line;
        EXPECT_THAT(line, HasSubstr("\",\"log\":\"window\",\"msg\":\"")) << line;
    }
    // The message is JSON text inside a JSON string. Each quote gains a backslash, and the
    // backslash and quote inside the name become three backslashes and a quote.
    EXPECT_THAT(app.Out(), HasSubstr(R"(\"usrid\":\"j\\\"k\",\"pass\":\"***\")"));
    EXPECT_THAT(app.Out(), Not(HasSubstr("secret")));
}

TEST_F(ProcessOps, HeadlessHealthAndParsedMetrics) {
    const uint16_t port = apptest::FreePort();
    AppProcess app(
        Args({"--headless", "--start", "--port", std::to_string(port), "--ops", "127.0.0.1:0"}));
    // The endpoint was asked for port 0, so its real port is known only from the line on standard
    // error.
    const uint16_t opsPort = MetricsPort(app);
    ASSERT_NE(opsPort, 0) << app.Err();
    Panel ops(opsPort);
    auto [status, body] = ops.Get("/healthz");
    EXPECT_EQ(status, 200);
    // The whole body is compared, and no client has connected yet, so the count has to be 0.
    EXPECT_EQ(body,
              "{\"status\":\"listening\",\"port\":" + std::to_string(port) + ",\"connections\":0}");

    apptest::AppTestClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Handshake();
    // Made-up command words, more than the metrics keep, count as "other" and take none
    // of the places of the real commands; a command spelled in small letters is the same
    // command.
    constexpr int kMadeUp = 70;
    // Sends ZZ0 to ZZ69, 70 different words, before any real command. If they took places of their
    // own, LOGIN and USRLIST might find none left.
    for (int i = 0; i < kMadeUp; ++i) client.Request(R"({"cmd":"ZZ)" + std::to_string(i) + R"("})");
    for (int i = 0; i < kMadeUp; ++i) ASSERT_TRUE(client.NextText(5s));
    client.Request(R"({"cmd":"LOGIN","usrid":"kim","pass":"p","gcode":"G"})");
    ASSERT_TRUE(client.WaitText("LOGIN", 5s));
    client.Request(R"({"cmd":"USRLIST"})");
    ASSERT_TRUE(client.WaitText("USRLIST", 5s));
    client.Request(R"({"cmd":"usrlist"})");
    ASSERT_TRUE(client.WaitText("usrlist", 5s));

    // A request is counted once its handler returned, just after its reply was queued.
    std::string error;
    std::map<std::string, double> m;
    // Asks again until 73 requests are counted: the 70 made-up ones, LOGIN and two USRLIST. An
    // empty map means the parser refused the body, and then waiting longer would not help.
    for (int i = 0; i < 100; ++i) {
        m = ParseMetrics(ops.Get("/metrics").second, &error);
        if (m.empty() || m["tessil_request_duration_seconds_count{}"] >= kMadeUp + 3) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(m.empty()) << error;
    EXPECT_EQ(m["tessil_up{}"], 1);
    EXPECT_EQ(m["tessil_build_info{version=" TESSIL_VERSION "}"], 1);
    EXPECT_GT(m["process_resident_memory_bytes{}"], 1e6);
    // Standard input, output and error already make three, and the sockets and log file come on
    // top.
    EXPECT_GT(m["process_open_fds{}"], 3);
    EXPECT_TRUE(m.count("process_cpu_seconds_total{}"));
    EXPECT_GE(m["tessil_connections_accepted_total{}"], 1);
    EXPECT_EQ(m["tessil_requests_total{command=LOGIN}"], 1);
    // "USRLIST" and "usrlist" share one label, so the count is 2.
    EXPECT_EQ(m["tessil_requests_total{command=USRLIST}"], 2);
    EXPECT_EQ(m["tessil_requests_total{command=other}"], kMadeUp);
    // count is used because the subscript operator would insert the key and return 0, hiding
    // whether the sample existed.
    EXPECT_EQ(m.count("tessil_requests_total{command=ZZ0}"), 0u);
    EXPECT_EQ(m["tessil_request_duration_seconds_count{}"], kMadeUp + 3);
    // Histogram buckets are cumulative, so the last one, without an upper limit, has to equal the
    // total count.
    EXPECT_EQ(m["tessil_request_duration_seconds_bucket{le=+Inf}"], kMadeUp + 3);
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(15s), 0);
}

TEST_F(ProcessOps, AStandardOutputThatGoesAwayOrStopsNeitherEndsNorHoldsTheServer) {
    // Headless, every request's log line is echoed to standard output. Its reader may exit
    // (a pipe into a program that ended) or stop reading (a stalled log shipper).
    for (const bool readerExits : {true, false}) {
        SCOPED_TRACE(readerExits ? "the reader exited" : "the reader stopped reading");
        const uint16_t port = apptest::FreePort();
        AppProcess app(
            Args({"--headless", "--start", "--port", std::to_string(port), "--ops", "off"}), {},
            true);
        // From here on the test owns the reading end of the pipe, and nobody empties it.
        const int out = app.TakeStdout();
        ::fcntl(out, F_SETPIPE_SZ, 4096);  // the smallest pipe: a few dozen lines fill it
        // With no reader left, a write to the pipe fails and by default raises SIGPIPE, which
        // would end a process that did not provide for it.
        if (readerExits) ::close(out);
        apptest::AppTestClient client;
        bool connected = false;
        // Standard output is not being read, so the "Start" line cannot be waited for. Connecting
        // is tried up to 200 times, 50 ms apart.
        for (int i = 0; i < 200 && !connected; ++i) {
            connected = client.Connect(port);
            if (!connected) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(connected) << app.Err();
        client.Handshake();
        // The request alone is 30 characters, so 300 of them make at least 9000 bytes of log
        // lines, more than twice the 4096 byte pipe. A server that waited for the pipe would stop
        // answering partway.
        constexpr int kRequests = 300;
        for (int i = 0; i < kRequests; ++i) client.Request(R"({"cmd":"FINDUSER","usrid":"x"})");
        int answered = 0;
        while (answered < kRequests && client.NextText(5s)) ++answered;
        EXPECT_EQ(answered, kRequests) << app.Err();
        app.Signal(SIGTERM);
        EXPECT_EQ(app.Wait(15s), 0) << app.Err();
        // Closed only after the process has ended, so the full pipe is there during shutdown too.
        // In the other round it was closed above and must not be closed twice.
        if (!readerExits) ::close(out);
    }
}

TEST_F(ProcessOps, PanelHealthFollowsStartAndStopAndCountersAreTrueAfterStop) {
    const uint16_t port = apptest::FreePort();
    AppProcess app(Args({"--panel", "127.0.0.1:0", "--port", std::to_string(port)}));
    Panel panel(app.PanelPort());
    // The panel answers before START, but health reports the game server, hence 503.
    EXPECT_EQ(panel.Get("/healthz").first, 503);
    ASSERT_TRUE(panel.Press("start"));
    EXPECT_EQ(panel.Get("/healthz").first, 200);

    apptest::AppTestClient client;
    ASSERT_TRUE(client.Connect(port));
    client.Handshake();
    client.Request(R"({"cmd":"LOGIN","usrid":"kim","pass":"p","gcode":"G"})");
    ASSERT_TRUE(client.WaitText("LOGIN", 5s));

    ASSERT_TRUE(panel.Press("stop"));
    // STOP returns health to 503, with a body that gives the state and no port or connection
    // count.
    EXPECT_EQ(panel.Get("/healthz"), std::make_pair(503, std::string("{\"status\":\"stopped\"}")));
    std::string error;
    auto m = ParseMetrics(panel.Get("/metrics").second, &error);
    ASSERT_FALSE(m.empty()) << error;
    EXPECT_EQ(m["tessil_up{}"], 0);
    // The client never closed its side, so the 0 has to come from STOP ending the connection and
    // not from the client leaving.
    EXPECT_EQ(m["tessil_connections{}"], 0);
    EXPECT_THAT(panel.State(), HasSubstr("\"connected\":0,\"netConnected\":0"));
    ASSERT_TRUE(panel.Press("close"));
    EXPECT_EQ(app.Wait(15s), 0);
}

TEST_F(ProcessOps, TokenFromTheEnvironmentGuardsTheOperationsEndpoint) {
    // The token comes through the environment and does not appear among the arguments, where a
    // process listing would show it.
    AppProcess app(Args({"--headless", "--ops", "127.0.0.1:0"}), {"TESSIL_PANEL_TOKEN=envtok"});
    const uint16_t opsPort = MetricsPort(app);
    ASSERT_NE(opsPort, 0) << app.Err();
    Panel ops(opsPort);
    EXPECT_EQ(ops.Get("/metrics").first, 401);
    // A token in the address does not count, even when it is the right one.
    EXPECT_EQ(ops.Get("/metrics?token=envtok").first, 401);
    EXPECT_EQ(ops.Get("/metrics", {{"Authorization", "Bearer envtok"}}).first, 200);
    // The token is accepted, and 503 is the true state: without --start the server does not
    // listen.
    EXPECT_EQ(ops.Get("/healthz", {{"Authorization", "Bearer envtok"}}).first, 503);
    app.Signal(SIGTERM);
    EXPECT_EQ(app.Wait(15s), 0);
}

}  // namespace
}  // namespace tessil
