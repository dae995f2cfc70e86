// Room chat sent on a worker waits in its room until the worker's round ends. The test
// thread plays the worker: its flush list is bound, and it ends the round itself.
#include <gtest/gtest.h>

#include <functional>

#include "iocpengine/DnFlushList.h"
#include "platform/CompletionQueue.h"
#include "tests/lobby/LobbyFixture.h"

namespace tessil {
namespace {

using Texts = std::vector<std::string>;

std::string Chat(const std::string& text) {
    return R"({"cmd":"USRMSGALL","code":"E000","data":")" + text + R"("})";
}

class RoomChatQueue : public test::LobbyFixture {
  protected:
    RoomChatQueue() { flushlist::Bind(&queue); }
    ~RoomChatQueue() override { flushlist::Unbind(); }
    void EndRound() { flushlist::Flush(); }
    bool Say(const TClientRecPtr& who, const std::string& text) {
        return lobby.BroadcastMsgToRoom("USRMSGALL", who->FRoomNo, text, who);
    }
    // Seats silent members until the room is large enough for its chat to be queued.
    void Fill(int32_t roomNo) {
        auto room = lobby.FindRoom(roomNo);
        ASSERT_TRUE(room);
        while (room->FUserList.size() < TRoomChatQueue::kMinMembers)
            Enter("filler" + std::to_string(++fillers), roomNo);
    }

    int fillers = 0;

    platform::CompletionQueue queue;
};

TEST_F(RoomChatQueue, ARoundsChatLeavesAtItsEndOnceToEveryOtherMemberInOrder) {
    auto kim = MakeRoomFor("kim");
    auto lee = Enter("lee", kim->FRoomNo);
    auto park = Enter("park", kim->FRoomNo);
    Fill(kim->FRoomNo);
    EndRound();
    svr.Clear();
    ASSERT_TRUE(Say(kim, "one"));
    ASSERT_TRUE(Say(lee, "two"));
    ASSERT_TRUE(Say(kim, "three"));
    EXPECT_TRUE(svr.All().empty()) << "nothing leaves before the round ends";
    EXPECT_TRUE(kim->FChatQueued && lee->FChatQueued && !park->FChatQueued);
    EndRound();
    EXPECT_EQ(svr.TextsFor(kim), Texts{Chat("two")});
    EXPECT_EQ(svr.TextsFor(lee), (Texts{Chat("one"), Chat("three")}));
    EXPECT_EQ(svr.TextsFor(park), (Texts{Chat("one"), Chat("two"), Chat("three")}));
    EXPECT_FALSE(kim->FChatQueued || lee->FChatQueued);
    // The next round starts empty: nothing is sent twice.
    svr.Clear();
    EndRound();
    EXPECT_TRUE(svr.All().empty());
}

// Whatever changes the room's members or sends to them goes after the chat queued before
// it; so does what the sender asks next once its request handling drains the chat.
TEST_F(RoomChatQueue, WhatFollowsAQueuedChatArrivesAfterIt) {
    const std::string usrOutKim = R"({"cmd":"USROUT","code":"E000","data":"플레이어 퇴실: kim"})";
    const std::string toLee = R"({"cmd":"USRMSG","code":"E000","data":"psst"})";
    const std::string state = R"({"cmd":"READYOK","code":"E000","data":"ready"})";
    struct Case {
        const char* name;
        std::function<void(TGameUserInfo&, const TClientRecPtr& kim)> act;
        Texts lee;  // what lee gets
    } cases[] = {
        {"the sender leaves",
         [](TGameUserInfo& lobby, const TClientRecPtr& kim) { lobby.ExitRoom(kim, 0, "", ""); },
         {Chat("hi"), usrOutKim}},
        {"a state notice to the room",
         [](TGameUserInfo& lobby, const TClientRecPtr& kim) {
             lobby.BroadcastStatMsgToRoom("READYOK", "ready", kim, 1);
         },
         {Chat("hi"), state}},
        {"the sender's next request, a message to one member",
         [](TGameUserInfo& lobby, const TClientRecPtr& kim) {
             ASSERT_TRUE(kim->FChatQueued);
             lobby.DrainChatOf(kim);
             lobby.SendMesgToUser("USRMSG", "lee", "psst", kim);
         },
         {Chat("hi"), toLee}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = MakeRoomFor("host");
        const int32_t no = host->FRoomNo;
        auto kim = Enter("kim", no);
        auto lee = Enter("lee", no);
        auto bob = Login("bob");
        Fill(no);
        EndRound();
        svr.Clear();
        ASSERT_TRUE(Say(kim, "hi"));
        c.act(lobby, kim);
        // An entrant after the chat never gets it.
        EXPECT_TRUE(lobby.EnterRoom(no, "", "G1", bob));
        EndRound();
        EXPECT_EQ(svr.TextsFor(lee), c.lee);
        EXPECT_EQ(svr.TextsFor(host).front(), Chat("hi"));
        for (const auto& t : svr.TextsFor(bob)) EXPECT_NE(t, Chat("hi"));
        for (const auto& who : {host, kim, lee, bob}) lobby.LogoutClient(who);
        EndRound();
    }
}

// Off the workers (a timer, the panel) there is no round to wait for, and a small room's
// drain would cost more than it saves: the chat goes at once.
TEST_F(RoomChatQueue, ChatOffTheWorkersOrToASmallRoomIsSentAtOnce) {
    auto kim = MakeRoomFor("kim");
    auto lee = Enter("lee", kim->FRoomNo);
    svr.Clear();
    ASSERT_TRUE(Say(kim, "small"));
    EXPECT_EQ(svr.TextsFor(lee), Texts{Chat("small")});
    Fill(kim->FRoomNo);
    flushlist::Unbind();
    svr.Clear();
    ASSERT_TRUE(Say(kim, "now"));
    EXPECT_EQ(svr.TextsFor(lee), Texts{Chat("now")});
    EXPECT_FALSE(kim->FChatQueued);
    flushlist::Bind(&queue);
}

}  // namespace
}  // namespace tessil
