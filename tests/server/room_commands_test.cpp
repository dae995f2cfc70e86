// Tests of the room commands through intake: MAKEROOM, ROOMLIST, ENTERROOM with the
// announcement of the newcomer, EXITROOM; every reply byte for byte. And an entry whose
// session ended on another thread after it passed the login gate.
#include <gtest/gtest.h>

#include <functional>

#include "server/LobbyTables.h"
#include "tests/common/LobbyInvariants.h"
#include "tests/server/ServerFixture.h"

namespace tessil {
namespace {

using RoomCommands = test::ServerFixture;
using test::Texts;

// Sends room commands as JSON and compares the texts recorded for each connection, in order.
// Login, Master and Member bring a client to the state a test needs, and After(c, n) leaves out
// the first n texts, which are the replies to that setup. The last test calls the lobby directly
// instead, to reach a moment between two steps of one request. Since the comparisons cover whole
// lists, an extra, missing or reordered message fails them too.
TEST_F(RoomCommands, MakeRoomRepliesAndRefusals) {
    // Room numbers come from the clock, so it is pinned: 9, 5, 7 and 1234 give 109050734, a
    // leading 1, then 09, 05, 07 and a final 34.
    SetUniqueKeyClock([] { return TTimeOfDay{9, 5, 7, 1234}; });
    auto c = Login("kim");
    Send(c, R"({"cmd":"MAKEROOM","pass":"","subject":"s","roomtype":"OPEN","roomterm":"CONT"})");
    Send(c, R"({"cmd":"MAKEROOM","pass":"","subject":"s","roomtype":"OPEN","roomterm":"CONT",)"
            R"("gamecode":""})");
    Send(c, R"({"cmd":"MAKEROOM","pass":"","subject":"s","roomtype":"SHUT","roomterm":"CONT",)"
            R"("gamecode":"G1"})");
    // The command name is matched without regard to case but echoed as it was sent. This request
    // makes the room, so the one after it is refused with R001.
    Send(c, R"({"cmd":"makeroom","pass":"","subject":"s","roomtype":"OPEN","roomterm":"CONT",)"
            R"("gamecode":"G1"})");
    Send(c, R"({"cmd":"MAKEROOM","pass":"","subject":"s","roomtype":"OPEN","roomterm":"CONT",)"
            R"("gamecode":"G1"})");
    // Takes the fixed clock away again, so that it does not carry over into other tests.
    SetUniqueKeyClock(nullptr);
    // A missing gamecode is a syntax error (E019), an empty one is missing information (E017), and
    // an unknown room type fails in the making of the room (E018).
    EXPECT_EQ(After(c, 1), (Texts{Msg("MAKEROOM", "E019", "방생성에 따른 명령어 문법오류 (JSON)"),
                                  Msg("MAKEROOM", "E017", "방생성에 따른 정보가 부족합니다"),
                                  Msg("MAKEROOM", "E018", "신규방 생성실패"),
                                  Msg("makeroom", "E000", "109050734"),
                                  Msg("MAKEROOM", "R001", "방에 이미 입장한 상태입니다")}));
    // The room number may also be sent as a string, as long as all of it is a number; compare "1x"
    // in the next test.
    Send(c, R"({"cmd":"ROOMLIST","roomNo":"109050734"})");
    EXPECT_EQ(svr.TextsFor(c).back(),
              R"({"cmd":"ROOMLIST","code":"E000","data":[{"roomNo":"109050734","master":"kim",)"
              R"("subect":"s","rtype":0,"rpass":0,"rstat":0,"player":[{"userid":"kim",)"
              R"("nickname":"", "stat":1 }]}]})");
}

TEST_F(RoomCommands, RoomListNeedsAnIntegerRoomNumber) {
    auto c = Login("kim");
    Send(c, R"({"cmd":"ROOMLIST"})");
    Send(c, R"({"cmd":"ROOMLIST","roomNo":"1x"})");
    // No room exists in this test, so a valid number gives an empty list under E000, not an error.
    Send(c, R"({"cmd":"ROOMLIST","roomNo":-1})");
    EXPECT_EQ(After(c, 1), (Texts{Msg("ROOMLIST", "E015", "명령어 문법오류 (JSON)"),
                                  Msg("ROOMLIST", "E015", "명령어 문법오류 (JSON)"),
                                  R"({"cmd":"ROOMLIST","code":"E000","data":[]})"}));
}

TEST_F(RoomCommands, EnteringAnnouncesTheNewcomerToTheOthersOnly) {
    auto kim = Master("kim");
    const int32_t no = kim->FRoomNo;
    auto lee = Member("lee", no);
    auto park = Member("park", no);
    const std::string leeIn = Msg("USRIN", "E000", "플레이어입장:lee");
    const std::string parkIn = Msg("USRIN", "E000", "플레이어입장:park");
    // Two texts are skipped for kim, the replies to the login and to MAKEROOM. Members have only a
    // login to skip, so their own ENTERROOM reply comes first.
    EXPECT_EQ(After(kim, 2), (Texts{leeIn, parkIn}));
    EXPECT_EQ(After(lee, 1), (Texts{Msg("ENTERROOM", "E000", "방입장 성공"), parkIn}));
    EXPECT_EQ(After(park, 1), Texts{Msg("ENTERROOM", "E000", "방입장 성공")});
    EXPECT_EQ(lee->FGameStat, 1);
}

TEST_F(RoomCommands, EnterRefusals) {
    auto kim = Master("kim", "OPEN", "CONT", "Pw");
    const std::string no = std::to_string(kim->FRoomNo);
    auto lee = Login("lee");
    Send(lee, R"({"cmd":"ENTERROOM","roomNo":)" + no + R"(,"pass":"Pw"})");
    // The password differs from the room's only in the case of its first letter, which is enough
    // to be refused.
    Send(lee, R"({"cmd":"ENTERROOM","roomNo":)" + no + R"(,"pass":"pw","gamecode":"G1"})");
    Send(kim, R"({"cmd":"ENTERROOM","roomNo":)" + no + R"(,"pass":"Pw","gamecode":"G1"})");
    EXPECT_EQ(After(lee, 1), (Texts{Msg("ENTERROOM", "E015", "방입장 정보오류(JSON)"),
                                    Msg("ENTERROOM", "E020", "방입장 오류")}));
    EXPECT_EQ(After(kim, 2), Texts{Msg("ENTERROOM", "E023", "이미 게임방 입장 상태")});

    // A record out of step with the lobby is put back and may enter again.
    lee->FRoomNo = 123;
    Send(lee, R"({"cmd":"ENTERROOM","roomNo":)" + no + R"(,"pass":"Pw","gamecode":"G1"})");
    EXPECT_EQ(svr.TextsFor(lee).back(), Msg("ENTERROOM", "E020", "재로그인 하십시요"));
    // -2 marks a record that is in no room. The refused attempt writes it, which is why the
    // identical request that follows succeeds.
    EXPECT_EQ(lee->FRoomNo, -2);
    Send(lee, R"({"cmd":"ENTERROOM","roomNo":)" + no + R"(,"pass":"Pw","gamecode":"G1"})");
    EXPECT_EQ(svr.TextsFor(lee).back(), Msg("ENTERROOM", "E000", "방입장 성공"));
}

TEST_F(RoomCommands, ExitRoomRepliesAndTheLeaversOwnNotice) {
    auto kim = Master("kim", "OPEN", "CONT", "Pw");
    const std::string no = std::to_string(kim->FRoomNo);
    auto lee = Member("lee", kim->FRoomNo, "Pw");
    // Also fixes the count of texts kim has before anyone leaves: login, MAKEROOM and one USRIN,
    // the three skipped further down.
    ASSERT_EQ(After(kim, 2).size(), 1u);  // USRIN
    Send(lee, R"({"cmd":"EXITROOM","roomNo":)" + no + R"(,"pass":"Pw"})");
    Send(lee, R"({"cmd":"EXITROOM","roomNo":)" + no + R"(,"pass":"pw","gamecode":"G1"})");
    Send(lee, R"({"cmd":"EXITROOM","roomNo":-1,"pass":"Pw","gamecode":"G1"})");
    // Room number 0 leaves the current room without a password or game code, whereas -1 is refused
    // even with the right ones.
    Send(lee, R"({"cmd":"EXITROOM","roomNo":0,"pass":"","gamecode":""})");
    const std::string out = Msg("USROUT", "E000", "플레이어 퇴실: lee");
    // The leaver is still among the receivers of USROUT and gets it before the reply to the
    // command itself.
    EXPECT_EQ(After(lee, 2),
              (Texts{Msg("EXITROOM", "E015", "방탈퇴 정보오류(JSON)"),
                     Msg("EXITROOM", "E021", "방탈퇴 처리오류(방번호, 비번, 게임코드 확인)"),
                     Msg("EXITROOM", "E021", "방탈퇴 처리오류(방번호 확인바람)"), out,
                     Msg("EXITROOM", "E000", "방탈퇴 성공")}));
    EXPECT_EQ(After(kim, 3), Texts{out});
    EXPECT_EQ(lee->FRoomNo, -2);
    EXPECT_EQ(lee->FGameStat, 0);
}

TEST_F(RoomCommands, EntryAfterTheSessionEndedTakesNoSeat) {
    // ENTERROOM has passed the login gate when the session ends on another thread; the
    // handler then reaches the registry. The seat it would take must not outlive the
    // session, nor be handed the room when the master leaves.
    struct Case {
        const char* name;
        std::function<void(const TClientRecPtr&)> end;
    };
    const Case cases[] = {
        {"the connection closed",
         [this](const TClientRecPtr& c) {
             // Both flags are set before the cleanup runs, so the record is already marked as gone
             // when the late entry arrives.
             c->FShutdown = true;
             c->FRemoved = true;
             cmd.Tessil_ExitRoom(c);
             cmd.Tessil_CheckLogout(c);
         }},
        {"a logout from another connection",
         [this](const TClientRecPtr&) {
             // The request comes from a new connection that has not logged in; the id and password
             // in it name the session to end.
             Send(Connect(), R"({"cmd":"LOGOUTREQ","usrid":"lee","pass":"pw"})");
         }},
        {"a kick from the panel",
         [this](const TClientRecPtr&) { EXPECT_TRUE(KickUser(cmd, "lee")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case logs in kim and lee again, so nothing of the previous case may remain.
        cmd.GameInfo().ClearAllData();
        auto kim = Master("kim");
        auto lee = Login("lee");
        c.end(lee);
        // Calling the lobby directly passes by the login gate, which reproduces the race on one
        // thread with the same order every time.
        EXPECT_FALSE(cmd.Tessil_EnterRoom(kim->FRoomNo, "", "G1", lee, "welcome"));
        test::ExpectConsistentLobby(cmd.GameInfo());
        cmd.Tessil_ExitRoom(kim);
        cmd.Tessil_CheckLogout(kim);
        // With kim gone the room must go too. Had lee kept a seat, the room would have passed to
        // lee and the count would be 1.
        EXPECT_EQ(cmd.Tessil_Check_RoomCount(), 0);
    }
}

}  // namespace
}  // namespace tessil
