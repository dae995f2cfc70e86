// The test cluster (see ClusterHarness.h): Redis and server processes on free loopback
// ports, started with posix_spawn; one test thread uses it.
#include "tests/cluster/support/ClusterHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "tests/common/FreePort.h"

// Runs a private Redis and several server processes, and gives tests clients and Redis access to
// drive them. Building a Cluster writes one shared config, starts Redis, then starts the nodes
// against its port, and counts as up only when a probe LOGIN has succeeded on each node. Child
// owns a process: it spawns it with its output in a file, signals it, and reaps it on destruction.
// The nodes' output files carry information back, since they are polled for the start line and
// searched for sanitizer reports at the end. Teardown stops the nodes before Redis, and the files
// stay on disk when the test failed.
extern char** environ;

namespace tessil::clustertest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test::FreePort;

// Probes with a real TCP connect on loopback. It proves only that something listens there, not
// which process, so the Redis start loop also asks whether its own child is running.
bool Accepts(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// TESSIL_APP wins when set. Otherwise the path is derived from the running test binary, not from
// the working directory, so the tests can be started from anywhere.
fs::path AppPath() {
    if (const char* env = std::getenv("TESSIL_APP")) return env;
    // build/<kind>/tests/cluster_tests -> build/<kind>/server/TessilServiceApp
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server" /
           "TessilServiceApp";
}

// Takes the first of the two paths that this user may execute. An empty result means there is
// none, and RedisAvailable() relies on that to let tests skip.
std::string RedisPath() {
    for (const char* p : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

}  // namespace

// ---- Child -----------------------------------------------------------------------------------

Child::Child(const std::string& exe, const std::vector<std::string>& args, const fs::path& output) {
    // The file actions run in the child: descriptor 1 is opened on the output file, then 2 is
    // duplicated from it, so errors land in the same file as normal output. O_APPEND keeps what an
    // earlier process wrote to that path.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // argv points into the strings of this vector, so it must be complete before the pointers are
    // taken and must outlive the posix_spawn call. The executable goes first as argv[0], and the
    // list ends with a null pointer.
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A pid of -1 marks a child that never started; Kill, Wait and Running all test for it.
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

// SIGKILL also ends a process that is paused with SIGSTOP. The Wait afterwards reaps it, so no
// zombie is left behind.
Child::~Child() {
    if (pid_ > 0 && !exited_) {
        Kill(SIGKILL);
        Wait(10s);
    }
}

void Child::Kill(int sig) {
    // Both guards matter: kill() with pid -1 would signal every process this user may signal, and
    // a pid that has been reaped may already belong to another process.
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

// Polls with WNOHANG every 10 ms, because waitpid itself has no time limit. Returns false only
// when the child is still not reaped at the limit; a child that never started or was reaped
// earlier gives true at once.
bool Child::Wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!exited_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // From here on the pid is no longer ours, so this flag stops later signals and waits.
            exited_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool Child::Running() {
    // A wait of zero length reaps a child that has just ended, so asking this can also change the
    // recorded state.
    return pid_ > 0 && !Wait(0ms);
}

// ---- Cluster ---------------------------------------------------------------------------------

bool Cluster::RedisAvailable() {
    return !RedisPath().empty();
}

Cluster::Cluster(int nodes, bool panels, const std::string& clusterSettings) : panels_(panels) {
    // The counter is per process and the pid tells test processes apart. The second cluster of
    // process 4242, for example, gets tessil-cluster-4242-2.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() /
           ("tessil-cluster-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(dir_);
    {
        std::ofstream ini(dir_ / "node.ini");
        // The caller's settings go last, so their lines belong to the [Cluster] section unless
        // they open another one.
        ini << "[Cluster]\nAliveTtlMs=" << kAliveTtlMs << "\nTickMs=250\n" << clusterSettings;
    }
    // A free port may be taken by another test before the child binds it: then again.
    for (int attempt = 0; attempt < 5 && !(redis_ && redis_->Running() && Accepts(redisPort_));
         ++attempt) {
        // Does nothing on the first pass. On later ones it removes the Redis that failed to come
        // up before a new port is chosen.
        KillRedis();
        redisPort_ = FreePort();
        StartRedis();
    }
    nodes_.resize(static_cast<size_t>(nodes));
    // The nodes receive the Redis port on their command line, so Redis must have its final port
    // before this loop.
    for (int i = 0; i < nodes; ++i) startNode(i);
    ok_ = true;
    // WaitReady stands on the left of the && so that it runs for the remaining nodes even after
    // one has failed.
    for (int i = 0; i < nodes; ++i) ok_ = WaitReady(i) && ok_;
}

Cluster::~Cluster() {
    for (auto& node : nodes_) {
        if (node.proc) {
            // SIGTERM comes first so that a node can shut down in order and a leak report, which
            // is written at exit, reaches its output. A node still paused cannot act on it and
            // gets SIGKILL after 10 s.
            node.proc->Kill(SIGTERM);
            if (!node.proc->Wait(10s)) node.proc->Kill(SIGKILL);
        }
    }
    // A sanitizer's report in a node's output fails the test.
    for (size_t i = 0; i < nodes_.size(); ++i) {
        std::ifstream in(dir_ / Name(static_cast<int>(i)) / "stdout.txt");
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                   "WARNING: ThreadSanitizer", "runtime error:"})
            EXPECT_EQ(text.find(report), std::string::npos)
                << Name(static_cast<int>(i)) << ": " << report;
    }
    // Nodes go before Redis, so none of them sees its Redis vanish during teardown.
    nodes_.clear();
    redis_.reset();
    std::error_code ec;
    // Asked after the sanitizer checks above, so a report found there also keeps the files.
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir_, ec);
    else
        std::cerr << "cluster files kept in " << dir_ << "\n";
}

// Uses the current redisPort_, so a call after KillRedis brings Redis back where the nodes expect
// it. Saving is off in both forms, so the new instance starts empty. Waits about 5 s for the port
// to accept.
void Cluster::StartRedis() {
    redis_ = std::make_unique<Child>(
        RedisPath(),
        std::vector<std::string>{"--port", std::to_string(redisPort_), "--bind", "127.0.0.1",
                                 "--dir", dir_.string(), "--save", "", "--appendonly", "no",
                                 "--daemonize", "no"},
        dir_ / "redis.out");
    for (int i = 0; i < 500 && !Accepts(redisPort_); ++i) std::this_thread::sleep_for(10ms);
}

// Opens a new connection for each command. An empty result can be an empty string, a nil, error or
// array reply, or a failed connection; the caller cannot tell these apart. Integers come back as
// decimal text.
std::string Cluster::RedisCommand(const std::vector<std::string>& argv) {
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnect("127.0.0.1", redisPort_),
                                                             redisFree);
    if (!c || c->err) return "";
    std::vector<const char*> args;
    // Explicit lengths let arguments hold spaces or zero bytes without being split or cut short.
    std::vector<size_t> lengths;
    for (const auto& a : argv) {
        args.push_back(a.data());
        lengths.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), args.data(), lengths.data()));
    if (!r) return "";
    std::string out;
    if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS)
        out.assign(r->str, r->len);
    else if (r->type == REDIS_REPLY_INTEGER)
        out = std::to_string(r->integer);
    freeReplyObject(r);
    return out;
}

std::unique_ptr<RedisChannel> Cluster::Subscribe(const std::string& channel) {
    return std::make_unique<RedisChannel>(redisPort_, channel);
}

// ---- RedisChannel ----------------------------------------------------------------------------

RedisChannel::RedisChannel(uint16_t port, const std::string& channel) {
    context_ = redisConnect("127.0.0.1", port);
    if (context_ == nullptr || context_->err) return;
    // redisCommand also reads the confirmation, so once ok_ is true the subscription is active and
    // messages published from then on are received by Next().
    auto* r = static_cast<redisReply*>(
        redisCommand(context_, "SUBSCRIBE %b", channel.data(), channel.size()));
    ok_ = r != nullptr && r->type == REDIS_REPLY_ARRAY;
    if (r) freeReplyObject(r);
}

RedisChannel::~RedisChannel() {
    if (context_) redisFree(context_);
}

std::optional<std::string> RedisChannel::Next(std::chrono::milliseconds limit) {
    if (!ok_) return std::nullopt;
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    const timeval tv{static_cast<time_t>(limit.count() / 1000),
                     static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    redisSetTimeout(context_, tv);
    void* raw = nullptr;
    // A timeout ends up here too, so after one empty wait the channel returns nothing more, and a
    // test needs a new subscription to go on listening.
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
        ok_ = false;  // a context that failed cannot be read again
        return std::nullopt;
    }
    auto* r = static_cast<redisReply*>(raw);
    std::optional<std::string> out;
    // A published message arrives as three elements: the word "message", the channel and the
    // payload. Only the payload is returned.
    if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
        r->element[2]->type == REDIS_REPLY_STRING)
        out.emplace(r->element[2]->str, r->element[2]->len);
    freeReplyObject(r);
    return out;
}

std::optional<cluster::WireMessage> RedisChannel::NextWire(cluster::WireKind kind,
                                                           const std::string& user,
                                                           std::chrono::milliseconds limit) {
    // Messages that do not decode or do not match are consumed and lost to later calls. The limit
    // applies to each single wait, so a busy channel can keep this going longer than limit.
    while (auto text = Next(limit)) {
        auto m = cluster::DecodeWire(*text);
        if (m && m->kind == kind && m->fields.size() > 1 && m->fields[1] == user) return m;
    }
    return std::nullopt;
}

void Cluster::KillRedis() {
    if (!redis_) return;
    // SIGKILL gives Redis no chance to say goodbye, as in a crash. redisPort_ keeps its value for
    // a later StartRedis.
    redis_->Kill(SIGKILL);
    redis_->Wait(10s);
    redis_.reset();
}

void Cluster::PauseRedis(bool paused) {
    // A stopped Redis keeps its connections and its port open but answers nothing; the waiting
    // commands are handled after SIGCONT.
    if (redis_) redis_->Kill(paused ? SIGSTOP : SIGCONT);
}

void Cluster::startNode(int index) {
    const fs::path out = dir_ / Name(index) / "stdout.txt";
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each attempt picks a new port, so Port(index) is settled only when this method returns.
        spawnNode(index);
        // A free port may be taken by another test before the node binds it: then again.
        // The node writes "Start" once it listens, "Cannot listen" when it cannot.
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(out);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            if (text.find(" Start\n") != std::string::npos ||
                text.find("\nStart\n") != std::string::npos)
                return;
            // With a panel the window log does not go to standard output: the game port
            // accepting is the sign.
            if (panels_ && Accepts(nodes_.at(static_cast<size_t>(index)).port)) return;
            if (text.find("Cannot listen") != std::string::npos) break;
            std::this_thread::sleep_for(10ms);
        }
        // The failed process must be gone before its output is removed. Otherwise the old "Cannot
        // listen" would be found again and would end the next attempt at once.
        KillNode(index);
        std::error_code ec;
        fs::remove(out, ec);
    }
}

void Cluster::spawnNode(int index) {
    Node& node = nodes_.at(static_cast<size_t>(index));
    node.port = FreePort();
    const std::string name = Name(index);
    const fs::path logDir = dir_ / name;
    fs::create_directories(logDir);
    // The instance name includes the cluster's directory name, so it differs between clusters that
    // run at the same time, while --node is the short name that other nodes and the panel show.
    std::vector<std::string> args{"--start",
                                  "--port",
                                  std::to_string(node.port),
                                  "--instance",
                                  dir_.filename().string() + "-" + name,
                                  "--ops",
                                  "off",
                                  "--log-dir",
                                  logDir.string(),
                                  "--config",
                                  (dir_ / "node.ini").string(),
                                  "--workers",
                                  "2",
                                  "--cluster",
                                  "127.0.0.1:" + std::to_string(redisPort_),
                                  "--node",
                                  name};
    if (panels_) {
        node.panelPort = FreePort();
        args.insert(args.end(), {"--panel", "127.0.0.1:" + std::to_string(node.panelPort)});
    } else {
        args.push_back("--headless");
    }
    node.proc = std::make_unique<Child>(AppPath().string(), args, logDir / "stdout.txt");
}

void Cluster::StopNode(int node) {
    auto& proc = nodes_.at(static_cast<size_t>(node)).proc;
    // The orderly way out, and a node that does not manage it within 10 s fails the test. KillNode
    // instead leaves the node no time to clean up what it holds in Redis.
    proc->Kill(SIGTERM);
    if (!proc->Wait(10s)) ADD_FAILURE() << Name(node) << " did not stop on SIGTERM";
}

void Cluster::KillNode(int node) {
    auto& proc = nodes_.at(static_cast<size_t>(node)).proc;
    proc->Kill(SIGKILL);
    proc->Wait(10s);
}

void Cluster::PauseNode(int node, bool paused) {
    nodes_.at(static_cast<size_t>(node)).proc->Kill(paused ? SIGSTOP : SIGCONT);
}

// Compares at least once, even with a limit of zero, then every 50 ms.
bool Cluster::WaitRedis(const std::vector<std::string>& argv, const std::string& expected,
                        std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (RedisCommand(argv) != expected) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool Cluster::WaitReady(int node, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (Accepts(Port(node))) {
            try {
                auto c = Connect(node);
                // The counter gives every probe a new ID, so a retry is not refused because an
                // earlier probe's ID is still claimed.
                const std::string id = "probe-" + Name(node) + "-" + std::to_string(++probes_);
                c->SendCommand("LOGIN", {Text("usrid", id), Text("pass", "p"), Text("gcode", "G")});
                auto r = c->WaitFor("LOGIN");
                // An accepting port is not enough: only an admitted LOGIN shows that the node
                // serves users. Exceptions while connecting count as not ready yet.
                if (r && r->code == "E000") return true;
            } catch (const std::exception&) {
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::unique_ptr<LobbyClient> Cluster::Connect(int node) {
    auto client = std::make_unique<LobbyClient>();
    client->Connect("127.0.0.1", Port(node));
    client->Handshake(ClientIdentity{"id", "user", "pass", "1.0"});
    // Waits for the handshake's answer, so the caller's first command comes after it. No user is
    // logged in yet.
    client->WaitFor("AUTHOK");
    return client;
}

std::unique_ptr<LobbyClient> Cluster::Login(int node, const std::string& id) {
    auto client = Connect(node);
    // Tests depend on these values: "pw" is what a later LOGOUT must send, and "G1" appears in the
    // expected list rows.
    client->SendCommand("LOGIN", {Text("usrid", id), Text("pass", "pw"), Text("gcode", "G1")});
    auto reply = client->WaitFor("LOGIN");
    if (!reply || reply->code != "E000") {
        // Records the failure here and returns null, so callers must test the pointer before using
        // it.
        ADD_FAILURE() << "LOGIN " << id << " on " << Name(node) << ": "
                      << (reply ? reply->code + " " + reply->data : "no reply");
        return nullptr;
    }
    return client;
}

RequestMember Text(std::string name, std::string value) {
    // The last member separates the two kinds: false for text, true for the number that Int()
    // passes as decimal digits.
    return RequestMember{std::move(name), std::move(value), false};
}

RequestMember Int(std::string name, int64_t value) {
    return RequestMember{std::move(name), std::to_string(value), true};
}

std::string Next(LobbyClient& client, std::chrono::milliseconds timeout) {
    auto reply = client.WaitReply(timeout);
    if (!reply) return "<none>";
    return reply->cmd + "|" + reply->code + "|" + reply->data;
}

std::string NextOf(LobbyClient& client, const std::string& cmd, std::chrono::milliseconds timeout) {
    auto reply = client.WaitFor(cmd, timeout);
    if (!reply) return "<none>";
    return reply->cmd + "|" + reply->code + "|" + reply->data;
}

// Repeats the request because changes on one node reach the others with a delay. It sends at least
// once and returns the last reply even if done never held, so the caller's own check can show what
// was missing.
std::string ListShowing(LobbyClient& client, const std::string& cmd,
                        const std::vector<RequestMember>& members,
                        const std::function<bool(const std::string&)>& done) {
    std::string last;
    const auto until = std::chrono::steady_clock::now() + 3s;
    do {
        client.SendCommand(cmd, members);
        last = NextOf(client, cmd);
        if (done(last)) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return last;
}

std::string ListShowing(LobbyClient& client, const std::string& cmd,
                        const std::vector<RequestMember>& members, const std::string& needle) {
    return ListShowing(client, cmd, members,
                       [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

std::string ListShowing(LobbyClient& client, const std::string& cmd,
                        const std::vector<RequestMember>& members,
                        const std::vector<std::string>& needles) {
    // All needles must be in the same reply; finding them spread over several replies does not
    // count.
    return ListShowing(client, cmd, members, [&](const std::string& s) {
        return std::all_of(needles.begin(), needles.end(),
                           [&](const std::string& n) { return s.find(n) != std::string::npos; });
    });
}

}  // namespace tessil::clustertest
