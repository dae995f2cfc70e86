// Failures of a three-node cluster: a node killed mid-game (its users leave the rooms of the
// others by the lobby's rules, with the master hand-over; a survivor takes over the rooms it
// owned, where its members leave by the same rules; its IDs become free, even one it had
// claimed and not listed yet), a node that stalls past the liveness time-out and rejoins as
// declared dead, and Redis restarted under load (cluster commands refused meanwhile, local play
// goes on, messages between nodes wait for it, every node rejoins with its users).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cluster/ClusterWire.h"
#include "protocol/ClientProtocol.h"
#include "protocol/MsgFrame.h"
#include "protocol/TextUtils.h"
#include "tests/cluster/support/ClusterHarness.h"

namespace tessil::clustertest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Long enough for a death to be noticed: the liveness time-out plus a few checks.
constexpr auto kNotice = std::chrono::milliseconds(Cluster::kAliveTtlMs * 4);

class ClusterFailure : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Cluster::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
        cluster = std::make_unique<Cluster>(3);
        ASSERT_TRUE(cluster->Ok()) << "the cluster did not come up";
    }
    std::unique_ptr<LobbyClient> Make(int node, const std::string& id, int32_t& roomNo) {
        auto c = cluster->Login(node, id);
        if (!c) return c;
        c->SendCommand("MAKEROOM",
                       {Text("pass", ""), Text("subject", "t"), Text("roomtype", "OPEN"),
                        Text("roomterm", "CONT"), Text("gamecode", "G1")});
        auto made = c->WaitFor("MAKEROOM");
        EXPECT_TRUE(made && made->code == "E000");
        roomNo = made ? std::stoi(made->data) : 0;
        return c;
    }
    static void Enter(LobbyClient& c, int32_t roomNo) {
        c.SendCommand("ENTERROOM",
                      {Int("roomNo", roomNo), Text("pass", ""), Text("gamecode", "G1")});
        EXPECT_EQ(NextOf(c, "ENTERROOM"), "ENTERROOM|E000|방입장 성공");
    }
    std::unique_ptr<Cluster> cluster;
};

TEST_F(ClusterFailure, NodeKilledMidGame) {
    // A room on node 0 whose master (lee) sits on node 1, with members on nodes 0 and 2.
    int32_t roomNo = 0;
    auto kim = Make(0, "kim", roomNo);
    auto lee = cluster->Login(1, "lee");
    ASSERT_TRUE(kim && lee);
    Enter(*lee, roomNo);
    kim->SendCommand("EXITROOM", {Int("roomNo", 0), Text("pass", ""), Text("gamecode", "")});
    EXPECT_EQ(NextOf(*lee, "CHGMAS"), "CHGMAS|E000|방장 변경됨: lee");
    auto park = cluster->Login(2, "park");
    auto choi = cluster->Login(0, "choi");
    ASSERT_TRUE(park && choi);
    Enter(*park, roomNo);
    Enter(*choi, roomNo);
    lee->SendCommand("REQSTART", {Int("roomNo", roomNo), Text("pass", ""), Text("gamecode", "G1")});
    for (auto* c : {lee.get(), park.get(), choi.get()})
        EXPECT_EQ(NextOf(*c, "REQSTART"), "REQSTART|E000|게임시작요청");

    // The master's node dies: the survivors hand the room over and tell everyone.
    cluster->KillNode(1);
    for (auto* c : {park.get(), choi.get()}) {
        auto out = c->WaitFor("USROUT", kNotice);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->data, "플레이어 퇴실: lee");
        c->TakeReplies();
    }
    const std::string room =
        ListShowing(*choi, "ROOMLIST", {Int("roomNo", roomNo)},
                    [](const std::string& s) { return s.find("\"lee\"") == std::string::npos; });
    EXPECT_THAT(room, Not(HasSubstr("\"userid\":\"lee\"")));
    const int masters = (room.find("\"master\":\"park\"") != std::string::npos) +
                        (room.find("\"master\":\"choi\"") != std::string::npos);
    EXPECT_EQ(masters, 1) << room;
    // Its users are gone from the lists, and their IDs are free again.
    EXPECT_THAT(
        ListShowing(*choi, "USRLIST", {},
                    [](const std::string& s) { return s.find("\"lee\"") == std::string::npos; }),
        Not(HasSubstr("\"userid\":\"lee\"")));
    EXPECT_TRUE(cluster->Login(2, "lee"));

    // The room's own node dies: node 2 takes the room over for park, who sees choi leave.
    cluster->KillNode(0);
    auto left = park->WaitFor("USROUT", kNotice);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->data, "플레이어 퇴실: choi");
    park->SendCommand("USRLIST");
    const std::string users = NextOf(*park, "USRLIST");
    for (const char* gone : {"\"kim\"", "\"choi\""}) EXPECT_THAT(users, Not(HasSubstr(gone)));
}

TEST_F(ClusterFailure, NodeStoppedCleanlyHandsItsUsersBack) {
    int32_t roomNo = 0;
    auto kim = Make(0, "kim", roomNo);
    auto lee = cluster->Login(2, "lee");
    ASSERT_TRUE(kim && lee);
    Enter(*lee, roomNo);
    cluster->StopNode(2);
    auto out = kim->WaitFor("USROUT", kNotice);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->data, "플레이어 퇴실: lee");
    EXPECT_TRUE(cluster->Login(1, "lee"));
}

TEST_F(ClusterFailure, NodeKilledBetweenClaimAndListEntryLeavesItsIdFree) {
    // The node dies after its claim of an ID reached Redis and before the user's list entry
    // did: the survivors' clean-up frees the ID all the same. The claim is written here as
    // the node's claim writes it (the ID naming the node, the ID in the node's claims), so
    // that the death falls between the two steps every time; a LOGIN sent to the node while
    // Redis is paused reaches Redis only if the node's command thread was idle just then.
    cluster->RedisCommand({"SET", "tessil:uid:ghost", cluster->Name(0)});
    cluster->RedisCommand({"SADD", "tessil:claims:" + cluster->Name(0), "ghost"});
    cluster->KillNode(0);
    ASSERT_TRUE(cluster->WaitRedis({"SISMEMBER", "tessil:nodes", cluster->Name(0)}, "0", kNotice));
    EXPECT_EQ(cluster->RedisCommand({"EXISTS", "tessil:uid:ghost"}), "0");
    EXPECT_TRUE(cluster->Login(1, "ghost"));
}

TEST_F(ClusterFailure, NodeStalledPastTheTimeOutRejoinsAsDeclaredDead) {
    // The node stalls, its connections kept, until the others have cleaned up after it.
    // Running again, it rejoins: an ID that nobody took meanwhile is its user's again, and
    // a user whose ID another node admitted meanwhile is closed here. No ID is logged in on
    // two nodes.
    auto kim = cluster->Login(0, "kim");
    auto lee = cluster->Login(0, "lee");
    ASSERT_TRUE(kim && lee);
    cluster->PauseNode(0, true);
    const bool cleaned =
        cluster->WaitRedis({"SISMEMBER", "tessil:nodes", cluster->Name(0)}, "0", kNotice);
    auto leeElsewhere = cleaned ? cluster->Login(1, "lee") : nullptr;
    cluster->PauseNode(0, false);
    ASSERT_TRUE(cleaned);
    EXPECT_TRUE(leeElsewhere);

    EXPECT_TRUE(cluster->WaitRedis({"GET", "tessil:uid:kim"}, cluster->Name(0), kNotice));
    EXPECT_TRUE(lee->WaitClosed(kNotice));
    EXPECT_TRUE(kim->IsConnected());
    auto again = cluster->Connect(2);
    again->SendCommand("LOGIN", {Text("usrid", "kim"), Text("pass", "p"), Text("gcode", "G")});
    EXPECT_EQ(NextOf(*again, "LOGIN"), "LOGIN|E013|이미 접속중인 사용자");
}

TEST_F(ClusterFailure, RedisRestartedUnderLoad) {
    int32_t local = 0, shared = 0;
    auto kim = Make(0, "kim", local);
    auto choi = cluster->Login(0, "choi");
    auto lee = Make(1, "lee", shared);
    auto park = cluster->Login(2, "park");
    ASSERT_TRUE(kim && choi && lee && park);
    Enter(*choi, local);
    Enter(*park, shared);
    // Once a chat of park's reaches lee, park's seat is settled on both nodes.
    park->SendCommand("USRMSGALL", {Int("roomNo", shared), Text("mesg", "go")});
    EXPECT_EQ(NextOf(*lee, "USRMSGALL"), "USRMSGALL|E000|go");
    EXPECT_THAT(NextOf(*park, "USRMSGALL"), HasSubstr("USRMSGALL|E000|"));  // park's own answer
    // The chat's completion from lee's node may still be on its way after its answer; with
    // Redis gone it would hold park's next requests for OutboxMaxAgeMs. A later request's
    // answer shows that it arrived.
    park->SendCommand("USRLIST");
    EXPECT_THAT(NextOf(*park, "USRLIST"), HasSubstr("USRLIST|E000|"));
    lee->TakeReplies();
    park->TakeReplies();

    // Chat goes on in a room whose members all sit on node 0 while Redis goes away.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread chatter([&] {
        while (!stop) {
            kim->SendCommand("USRMSGALL", {Int("roomNo", local), Text("mesg", "tick")});
            if (kim->WaitFor("USRMSGALL", 2s)) ++sent;
            std::this_thread::sleep_for(5ms);
        }
    });
    cluster->KillRedis();
    // What needs the cluster is refused with a clear code on every node.
    for (auto* c : {lee.get(), park.get()}) {
        std::string answer;
        for (int i = 0; i < 50 && answer.find("E014") == std::string::npos; ++i) {
            c->SendCommand("USRLIST");
            answer = NextOf(*c, "USRLIST");
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(answer, "USRLIST|E014|처리실패, 다시 시도하시기 바랍니다");
    }
    // A room event for a member on another node waits for Redis instead of being lost.
    lee->SendCommand("USRMSGALL", {Int("roomNo", shared), Text("mesg", "away")});
    EXPECT_THAT(NextOf(*lee, "USRMSGALL"), HasSubstr("USRMSGALL|E000|"));
    auto newcomer = cluster->Connect(2);
    newcomer->SendCommand("LOGIN", {Text("usrid", "new"), Text("pass", "p"), Text("gcode", "G")});
    EXPECT_EQ(NextOf(*newcomer, "LOGIN"), "LOGIN|E014|처리실패, 다시 시도하시기 바랍니다");
    const int before = sent;

    cluster->StartRedis();
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(cluster->WaitReady(n)) << "node " << n;
    stop = true;
    chatter.join();
    EXPECT_GT(sent.load(), before) << "local chat stopped";
    EXPECT_EQ(NextOf(*park, "USRMSGALL", 10s), "USRMSGALL|E000|away");

    // Every node is back with its users: the IDs are held again and the lists complete
    // (each node publishes its own users again, so the list is read until all are back).
    const std::vector<std::string> rows = {"\"userid\":\"kim\"", "\"userid\":\"choi\"",
                                           "\"userid\":\"lee\"", "\"userid\":\"park\""};
    const std::string users = ListShowing(*park, "USRLIST", {}, rows);
    for (const auto& row : rows) EXPECT_THAT(users, HasSubstr(row));
    auto twin = cluster->Connect(2);
    twin->SendCommand("LOGIN", {Text("usrid", "kim"), Text("pass", "p"), Text("gcode", "G")});
    EXPECT_EQ(NextOf(*twin, "LOGIN"), "LOGIN|E013|이미 접속중인 사용자");
    // The room shared by nodes 1 and 2 carries on.
    park->SendCommand("USRMSGALL", {Int("roomNo", shared), Text("mesg", "back")});
    EXPECT_EQ(NextOf(*lee, "USRMSGALL"), "USRMSGALL|E000|back");
    const std::string rooms =
        ListShowing(*kim, "ROOMLIST", {Int("roomNo", -1)}, std::to_string(local));
    EXPECT_THAT(rooms, HasSubstr(std::to_string(local)));
    EXPECT_THAT(rooms, HasSubstr(std::to_string(shared)));
}

TEST_F(ClusterFailure, RejoinTakesOutWhatRedisKeptOfUsersAndRoomsGoneMeanwhile) {
    int32_t roomNo = 0;
    auto lee = Make(1, "lee", roomNo);
    ASSERT_TRUE(lee);
    // What a logout and a room's close during an outage leave when Redis keeps its data:
    // ghost's claim and list entry, and a room entry, still name node 1, with nothing there.
    const std::string entry = cluster->RedisCommand({"HGET", "tessil:users:n1", "lee"});
    ASSERT_FALSE(entry.empty());
    cluster->RedisCommand({"HSET", "tessil:users:n1", "ghost", entry});
    cluster->RedisCommand({"SET", "tessil:uid:ghost", "n1"});
    const std::string gone = std::to_string(roomNo + 1);
    const std::string goneItem = "{\"roomNo\":\"" + gone + "\",\"master\":\"ghost\"}";
    cluster->RedisCommand({"HSET", "tessil:rooms:n1", gone, goneItem});
    // The nodes lose their connections to Redis, not its data, and join again.
    cluster->RedisCommand({"CLIENT", "KILL", "TYPE", "normal"});

    std::unique_ptr<LobbyClient> ghost;
    std::string answer;
    for (int i = 0; i < 75 && !ghost; ++i) {
        if (i > 0) std::this_thread::sleep_for(200ms);
        auto c = cluster->Connect(0);
        c->SendCommand("LOGIN", {Text("usrid", "ghost"), Text("pass", "pw"), Text("gcode", "G1")});
        answer = NextOf(*c, "LOGIN");
        if (answer.rfind("LOGIN|E000|", 0) == 0) ghost = std::move(c);
    }
    ASSERT_TRUE(ghost) << "ghost's ID stayed taken: " << answer;
    // Listed once, by node 0; lee and his room are still listed by node 1.
    const std::string ghostRow = "\"userid\":\"ghost\"", leeRow = "\"userid\":\"lee\"";
    const std::string users =
        ListShowing(*ghost, "USRLIST", {}, std::vector<std::string>{ghostRow, leeRow});
    EXPECT_EQ(users.find(ghostRow), users.rfind(ghostRow)) << users;
    EXPECT_THAT(users, HasSubstr(leeRow));
    const std::string rooms = ListShowing(*ghost, "ROOMLIST", {Int("roomNo", -1)},
                                          "\"roomNo\":\"" + std::to_string(roomNo) + "\"");
    EXPECT_THAT(rooms, HasSubstr("\"roomNo\":\"" + std::to_string(roomNo) + "\""));
    EXPECT_THAT(rooms, Not(HasSubstr(gone))) << rooms;
}

TEST_F(ClusterFailure, RoomBlockHeldByAnotherNodeClosesItsRooms) {
    int32_t roomNo = 0;
    auto kim = Make(0, "kim", roomNo);
    auto lee = cluster->Login(1, "lee");
    ASSERT_TRUE(kim && lee);
    Enter(*lee, roomNo);
    kim->TakeReplies();
    // Redis lost node 0's claim on its block and another node took it first: node 0's rooms
    // there close for every member, and it numbers new rooms from another block.
    const int block = (roomNo - 100000000) / 1000000;
    cluster->RedisCommand({"SET", "tessil:block:" + std::to_string(block), "intruder"});
    for (auto* c : {kim.get(), lee.get()})
        EXPECT_EQ(NextOf(*c, "DELROOM", kNotice), "DELROOM|E000|개설방 폐쇄");
    ASSERT_TRUE(cluster->WaitReady(0));
    int32_t again = 0;
    auto park = Make(0, "park", again);
    ASSERT_TRUE(park);
    EXPECT_NE((again - 100000000) / 1000000, block) << again;
    EXPECT_EQ(cluster->RedisCommand({"GET", "tessil:block:" + std::to_string(block)}), "intruder");
}

TEST_F(ClusterFailure, RoomOutlivesItsNode) {
    // kim's room on node 0, with choi (node 0), lee (node 1) and park (node 2).
    int32_t roomNo = 0;
    auto kim = Make(0, "kim", roomNo);
    auto choi = cluster->Login(0, "choi");
    auto lee = cluster->Login(1, "lee");
    auto park = cluster->Login(2, "park");
    ASSERT_TRUE(kim && choi && lee && park);
    for (auto* c : {choi.get(), lee.get(), park.get()}) Enter(*c, roomNo);
    // Once a chat of park's reaches lee, every seat is settled on every node.
    park->SendCommand("USRMSGALL", {Int("roomNo", roomNo), Text("mesg", "go")});
    EXPECT_EQ(NextOf(*lee, "USRMSGALL"), "USRMSGALL|E000|go");
    EXPECT_THAT(NextOf(*park, "USRMSGALL"), HasSubstr("USRMSGALL|E000|"));  // park's own answer
    // The chat's completion from lee's node may still be on its way after its answer; with
    // Redis gone it would hold park's next requests for OutboxMaxAgeMs. A later request's
    // answer shows that it arrived.
    park->SendCommand("USRLIST");
    EXPECT_THAT(NextOf(*park, "USRLIST"), HasSubstr("USRLIST|E000|"));
    lee->TakeReplies();
    park->TakeReplies();

    cluster->KillNode(0);
    // A survivor takes the room over; node 0's members leave it by the lobby's rules, and
    // the master's seat passes to one of the survivors.
    int masters = 0;
    for (auto* c : {lee.get(), park.get()}) {
        std::set<std::string> seen;
        const auto until = std::chrono::steady_clock::now() + kNotice;
        while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
            auto r = c->WaitReply(500ms);
            if (r && r->cmd == "USROUT") seen.insert(r->data);
            if (r && r->cmd == "CHGMAS") ++masters;
        }
        EXPECT_EQ(seen, (std::set<std::string>{"플레이어 퇴실: kim", "플레이어 퇴실: choi"}));
    }
    EXPECT_EQ(masters, 1);
    const std::string room =
        ListShowing(*lee, "ROOMLIST", {Int("roomNo", roomNo)},
                    [](const std::string& s) { return s.find("\"kim\"") == std::string::npos; });
    EXPECT_THAT(room, HasSubstr("\"roomNo\":\"" + std::to_string(roomNo) + "\""));
    EXPECT_THAT(room, Not(HasSubstr("\"choi\"")));
    // The room works on: chat between the survivors, and a newcomer can enter it.
    park->SendCommand("USRMSGALL", {Int("roomNo", roomNo), Text("mesg", "still")});
    EXPECT_EQ(NextOf(*lee, "USRMSGALL"), "USRMSGALL|E000|still");
    auto yoon = cluster->Login(1, "yoon");
    ASSERT_TRUE(yoon);
    Enter(*yoon, roomNo);
    EXPECT_EQ(NextOf(*park, "USRIN"), "USRIN|E000|플레이어입장:yoon");
}

TEST_F(ClusterFailure, TwoNodesKilledTogetherLeaveNoSeatInTheRoomTakenOver) {
    // kim's room on node 0, with lee (node 1) and park (node 2). Nodes 0 and 2 die at once:
    // node 1 takes the room over, and both kim and park leave it, although node 2's own
    // clean-up may run before the room's stand-ins exist.
    int32_t roomNo = 0;
    auto kim = Make(0, "kim", roomNo);
    auto lee = cluster->Login(1, "lee");
    auto park = cluster->Login(2, "park");
    ASSERT_TRUE(kim && lee && park);
    for (auto* c : {lee.get(), park.get()}) Enter(*c, roomNo);
    park->SendCommand("USRMSGALL", {Int("roomNo", roomNo), Text("mesg", "go")});
    EXPECT_EQ(NextOf(*lee, "USRMSGALL"), "USRMSGALL|E000|go");
    lee->TakeReplies();

    cluster->KillNode(0);
    cluster->KillNode(2);
    std::set<std::string> seen;
    const auto until = std::chrono::steady_clock::now() + 2 * kNotice;
    while (seen.size() < 2 && std::chrono::steady_clock::now() < until) {
        auto r = lee->WaitReply(500ms);
        if (r && r->cmd == "USROUT") seen.insert(r->data);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"플레이어 퇴실: kim", "플레이어 퇴실: park"}));
    const std::string room =
        ListShowing(*lee, "ROOMLIST", {Int("roomNo", roomNo)},
                    [](const std::string& s) { return s.find("\"park\"") == std::string::npos; });
    EXPECT_THAT(room, Not(HasSubstr("\"park\"")));
    // park logs in on the survivor and enters the room anew.
    auto again = cluster->Login(1, "park");
    ASSERT_TRUE(again);
    Enter(*again, roomNo);
}

// The room node is played by the test: a node "ghost" that owns a number block, receives
// the forwarded requests and sends frames back, but never completes a request (as when its
// completion is held up in an outbox past the forward time-out).
TEST(ClusterSlowRoomNode, TimeOutAnswersOnlyARequestNotAnsweredYet) {
    if (!Cluster::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    Cluster cluster(1);
    ASSERT_TRUE(cluster.Ok()) << "the cluster did not come up";
    const int32_t room = 100000000 + 5 * 1000000 + 1;
    cluster.RedisCommand({"SET", "tessil:block:5", "ghost"});
    cluster.RedisCommand({"SET", "tessil:alive:ghost", "5"});
    auto ghost = cluster.Subscribe("tessil:node:ghost");
    auto park = cluster.Login(0, "park");
    ASSERT_TRUE(ghost->Ok() && park);

    auto enter = [&] {
        park->SendCommand("ENTERROOM",
                          {Int("roomNo", room), Text("pass", ""), Text("gamecode", "G1")});
        auto m = ghost->NextWire(cluster::WireKind::Forward, "park", 5s);
        return m && m->fields.size() == 10 ? m->fields[8] : std::string();  // the request id
    };
    // A frame of the room for park, with the id of the request it answers or without.
    auto frame = [&](const char* cmd, const char* text, const std::string* requestId) {
        const std::string bytes =
            EncodeFrame(mtData, EncodeStr(MakeMsgForClient(cmd, "E000", text)));
        std::vector<std::string_view> fields{"ghost", "park", bytes};
        if (requestId) fields.push_back(*requestId);
        cluster.RedisCommand({"PUBLISH", "tessil:node:" + cluster.Name(0),
                              cluster::EncodeWire(cluster::WireKind::RoomFrame, fields)});
    };

    // Never answered: a notice of the room and a frame answering another request do not
    // count, and the time-out answers E014.
    const std::string first = enter();
    ASSERT_FALSE(first.empty());
    const std::string other = first + "0";
    frame("USRIN", "플레이어입장:kim", nullptr);
    frame("ENTERROOM", "방입장 성공", &other);
    EXPECT_EQ(Next(*park), "USRIN|E000|플레이어입장:kim");
    EXPECT_EQ(Next(*park), "ENTERROOM|E000|방입장 성공");
    EXPECT_EQ(Next(*park, 15s), "ENTERROOM|E014|처리실패, 다시 시도하시기 바랍니다");

    // Answered, never completed: the time-out must not answer a second time. park's next
    // request waits behind the forward until the time-out, then is the next thing he hears.
    const std::string second = enter();
    ASSERT_FALSE(second.empty());
    frame("ENTERROOM", "방입장 성공", &second);
    EXPECT_EQ(Next(*park), "ENTERROOM|E000|방입장 성공");
    park->SendCommand("USRLIST");
    EXPECT_THAT(Next(*park, 15s), HasSubstr("USRLIST|E000|"));
}

// Messages to a node that never listens (a name heard in a message, a node that never
// subscribed) are sent again at every tick while they wait, and go once they have waited
// OutboxMaxAgeMs: they must not go round for ever, holding places of the outbox's bound.
TEST(ClusterOutbox, MessagesToANodeThatNeverListensAgeOut) {
    if (!Cluster::RedisAvailable()) GTEST_SKIP() << "redis-server is not installed";
    Cluster cluster(1, false, "OutboxMaxAgeMs=1000\n");
    ASSERT_TRUE(cluster.Ok()) << "the cluster did not come up";
    // A resync from "ghost" for a user it does not have: the node answers with a Logout.
    auto resync = [&](const std::string& user) {
        cluster.RedisCommand(
            {"PUBLISH", "tessil:node:" + cluster.Name(0),
             cluster::EncodeWire(cluster::WireKind::Resync, {"ghost", user, "5", "0"})});
    };
    auto logoutOf = [](RedisChannel& channel, const std::string& user) {
        auto m = channel.NextWire(cluster::WireKind::Logout, user, 1500ms);
        return m && m->fields.size() == 2;
    };
    {
        // Within the age, the waiting answer is sent again and reaches a late listener.
        resync("young");
        std::this_thread::sleep_for(400ms);
        auto ghost = cluster.Subscribe("tessil:node:ghost");
        ASSERT_TRUE(ghost->Ok());
        EXPECT_TRUE(logoutOf(*ghost, "young"));
    }
    // Past it, the answer is gone.
    resync("old");
    std::this_thread::sleep_for(3s);
    auto ghost = cluster.Subscribe("tessil:node:ghost");
    ASSERT_TRUE(ghost->Ok());
    EXPECT_FALSE(logoutOf(*ghost, "old"));
}

}  // namespace
}  // namespace tessil::clustertest
