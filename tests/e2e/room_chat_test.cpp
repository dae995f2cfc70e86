// Room chat through the running server: the workers queue a round's chat in its room and
// hand it to the members when the round ends. Every member gets every other member's chat
// once and in its sender's order, and what a sender asks after a chat reaches the others
// after it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lobby/RoomChatQueue.h"
#include "tests/e2e/support/E2eServer.h"

namespace tessil {
namespace {

using namespace std::chrono_literals;
using test::Int;
using test::Text;

class RoomChat : public ::testing::Test {
  protected:
    // Logs in `names`; the first makes a room and the others enter it, with silent members
    // up to the size at which a room's chat waits for the end of the round.
    std::vector<std::unique_ptr<LobbyClient>> Room(const std::vector<std::string>& names) {
        std::vector<std::unique_ptr<LobbyClient>> out;
        for (const auto& n : names) out.push_back(server.Login(n));
        for (size_t i = names.size(); i < TRoomChatQueue::kMinMembers; ++i)
            silent.push_back(server.Login("silent" + std::to_string(i)));
        out[0]->SendCommand("MAKEROOM",
                            {Text("pass", ""), Text("subject", "s"), Text("roomtype", "OPEN"),
                             Text("roomterm", "CONT"), Text("gamecode", "G1")});
        auto made = out[0]->WaitFor("MAKEROOM");
        EXPECT_TRUE(made && made->code == "E000");
        room = made ? std::stoi(made->data) : 0;
        auto enter = [&](LobbyClient& c) {
            c.SendCommand("ENTERROOM",
                          {Int("roomNo", room), Text("pass", ""), Text("gamecode", "G1")});
            EXPECT_TRUE(c.WaitFor("ENTERROOM"));
        };
        for (size_t i = 1; i < out.size(); ++i) enter(*out[i]);
        for (auto& c : silent) enter(*c);
        for (auto& c : out) {
            while (c->WaitReply(200ms)) {
            }
        }
        return out;
    }
    void Say(LobbyClient& c, const std::string& text) {
        c.SendCommand("USRMSGALL", {Int("roomNo", room), Text("mesg", text)});
    }

    test::E2eServer server;
    int32_t room = 0;
    std::vector<std::unique_ptr<LobbyClient>> silent;  // read by nobody: the kernel holds it
};

TEST_F(RoomChat, EveryOtherMemberGetsEachChatOnceInItsSendersOrder) {
    const std::vector<std::string> names = {"m0", "m1", "m2", "m3", "m4"};
    auto members = Room(names);
    constexpr int kEach = 60;
    // Everyone sends at once without waiting, so rounds carry chat of several senders.
    for (int k = 0; k < kEach; ++k)
        for (size_t i = 0; i < members.size(); ++i)
            Say(*members[i], names[i] + "-" + std::to_string(k));
    for (size_t i = 0; i < members.size(); ++i) {
        std::map<std::string, int> next;  // sender -> the number expected next
        int chats = 0, replies = 0;
        while (chats < kEach * static_cast<int>(names.size() - 1) || replies < kEach) {
            auto r = members[i]->WaitReply(5s);
            ASSERT_TRUE(r) << names[i] << " got " << chats << " chats, " << replies << " replies";
            ASSERT_EQ(r->cmd, "USRMSGALL");
            ASSERT_EQ(r->code, "E000");
            if (!r->dataIsString || r->data.find('-') == std::string::npos) {
                ++replies;  // the answer to its own chat
                continue;
            }
            const std::string from = r->data.substr(0, r->data.find('-'));
            const int k = std::stoi(r->data.substr(r->data.find('-') + 1));
            ASSERT_NE(from, names[i]) << "a member never gets its own chat";
            ASSERT_EQ(k, next[from]++) << names[i] << " from " << from;
            ++chats;
        }
        EXPECT_FALSE(members[i]->WaitReply(100ms)) << "nothing twice";
    }
}

TEST_F(RoomChat, WhatASenderAsksAfterAChatReachesTheOthersAfterIt) {
    auto members = Room({"kim", "lee"});
    LobbyClient& kim = *members[0];
    LobbyClient& lee = *members[1];
    // The two requests travel together, so the worker handles both in one round.
    for (int k = 0; k < 20; ++k) {
        Say(kim, "chat" + std::to_string(k));
        kim.SendCommand("USRMSG", {Text("usrid", "lee"), Text("mesg", "dm" + std::to_string(k))});
    }
    for (int k = 0; k < 20; ++k) {
        auto chat = lee.WaitReply(5s);
        auto dm = lee.WaitReply(5s);
        ASSERT_TRUE(chat && dm);
        EXPECT_EQ(chat->cmd + "|" + chat->data, "USRMSGALL|chat" + std::to_string(k));
        EXPECT_EQ(dm->cmd + "|" + dm->data, "USRMSG|dm" + std::to_string(k));
    }
}

}  // namespace
}  // namespace tessil
