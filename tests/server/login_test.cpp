// Tests of the login commands through intake: LOGIN and its refusals with the close,
// LOGOUT and LOGOUTREQ (who may log whom out), the user lists, and the disconnect path.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/server/ServerFixture.h"

namespace tessil {
namespace {

using namespace std::chrono_literals;
using LoginCommands = test::ServerFixture;
using test::Texts;

// A LOGIN ties an ID to one connection's record, and the later commands are judged by that tie:
// the holder may log itself out with any password, others need the one given at login. Replies are
// recorded at once and compared byte for byte, but closes follow after a pause, so the tests poll
// for them with WaitFor. The disconnect path is called by hand, since a recorded close does not
// remove the user.
const std::string kLogoutOk = R"({"CMD":"LOGOUT", "CODE":"E000", "DATA":[]})";

TEST_F(LoginCommands, SucceedsForAnyIdAndPasswordAndFillsTheRecord) {
    auto c = Connect();
    // A leftover value, so that the 0 expected below proves that LOGIN resets the field.
    c->FGameStat = 3;
    Send(c, R"({"cmd":"LOGIN","usrid":"김철수","pass":"any","gcode":"G7"})");
    EXPECT_EQ(svr.TextsFor(c), Texts{R"({"cmd":"LOGIN","code":"E000","data":"LOGIN 성공"})"});
    EXPECT_EQ(c->FUsrID, "김철수");
    EXPECT_EQ(c->FGCode, "G7");
    EXPECT_EQ(c->FLoginState, 1);
    // A logged-in user outside any room has room number -2, which the user list shows as "-2".
    EXPECT_EQ(c->FRoomNo, -2);
    EXPECT_EQ(c->FGameStat, 0);
    EXPECT_EQ(svr.Closes(c), 0);
}

TEST_F(LoginCommands, RefusalsReplyAndCloseTheConnectionAfterAPause) {
    auto first = Login("kim");
    struct Case {
        std::string request, reply;
    };
    // An ID that is already held, a missing gcode and a missing usrid. The last sends the word in
    // lower case and is still answered as LOGIN.
    const Case cases[] = {
        {R"({"cmd":"LOGIN","usrid":"kim","pass":"pw","gcode":"G1"})",
         Msg("LOGIN", "E013", "이미 접속중인 사용자")},
        {R"({"cmd":"LOGIN","usrid":"lee","pass":"pw"})",
         Msg("LOGIN", "E015", "요청 형식오류(JSON)")},
        {R"({"cmd":"login","pass":"pw","gcode":"G1"})",
         Msg("LOGIN", "E015", "요청 형식오류(JSON)")},
    };
    for (const auto& k : cases) {
        auto c = Connect();
        Send(c, k.request);
        EXPECT_EQ(svr.TextsFor(c), Texts{k.reply});
        EXPECT_TRUE(svr.WaitFor([&] { return svr.Closes(c) == 1; }));
        EXPECT_FALSE(svr.ClosedOnThisThread(c));  // the pause is not slept
        EXPECT_EQ(c->FLoginState, 0);
    }
    // The refused duplicate must not disturb the holder: the first connection stays open and the
    // user entry still points to it.
    EXPECT_EQ(svr.Closes(first), 0);
    EXPECT_EQ(cmd.GameInfo().GetUser("kim")->Client(), first);
}

TEST_F(LoginCommands, ASecondLoginOnTheSameConnectionIsRefused) {
    auto c = Login("kim");
    Send(c, R"({"cmd":"LOGIN","usrid":"lee","pass":"pw","gcode":"G1"})");
    EXPECT_EQ(After(c, 1), Texts{Msg("LOGIN", "E013", "이미 접속중인 사용자")});
    EXPECT_TRUE(svr.WaitFor([&] { return svr.Closes(c) == 1; }));
    EXPECT_FALSE(cmd.Tessil_IsExistsUser("lee"));
    EXPECT_EQ(c->FUsrID, "kim");
    // Read after the close was recorded: the refusal neither adds lee nor removes kim, whose entry
    // keeps its values.
    EXPECT_EQ(cmd.Tessil_GetAllUserList(),
              R"([{"userid":"kim", "nickname":"", "gcode":"G1", "roomno":"-2", "stat":0}])");
}

TEST_F(LoginCommands, LogoutOfOwnUserRepliesTheFixedTextAndClosesAfterAPause) {
    auto c = Login("kim");
    Send(c, R"({"cmd":"LOGOUT","usrid":"kim","pass":"whatever"})");
    EXPECT_EQ(After(c, 1), Texts{kLogoutOk});
    EXPECT_FALSE(cmd.Tessil_IsExistsUser("kim"));
    // Holds only because the close is delayed: the reply is already recorded while the connection
    // is still open.
    EXPECT_EQ(svr.Closes(c), 0);
    EXPECT_TRUE(svr.WaitFor([&] { return svr.Closes(c) == 1; }));
}

TEST_F(LoginCommands, OnlyTheOwnConnectionOrTheLoginPasswordMayLogAUserOut) {
    auto kim = Login("kim", "secret");
    auto lee = Login("lee");
    Send(lee, R"({"cmd":"LOGOUT","usrid":"kim","pass":"guess"})");
    Send(lee, R"({"cmd":"LOGOUTREQ","usrid":"kim","pass":"SECRET"})");
    // The second guess differs from the password only in case, so the comparison is exact.
    // LOGOUTREQ answers under the name LOGOUT here.
    EXPECT_EQ(After(lee, 1), (Texts{Msg("LOGOUT", "E012", "로그인 ID,PASS 오류"),
                                    Msg("LOGOUT", "E012", "로그인 ID,PASS 오류")}));
    EXPECT_TRUE(cmd.Tessil_IsExistsUser("kim"));
    // Two wrong guesses stay below the three that close a connection; adding another one here
    // would change the result.
    EXPECT_EQ(svr.Closes(lee), 0);

    // A stale session is ended from a connection that never logged in, with the password.
    auto fresh = Connect();
    Send(fresh, R"({"cmd":"LOGOUTREQ","usrid":"kim","pass":"secret"})");
    EXPECT_EQ(svr.TextsFor(fresh), Texts{kLogoutOk});
    EXPECT_FALSE(cmd.Tessil_IsExistsUser("kim"));
    EXPECT_TRUE(svr.WaitFor([&] { return svr.Closes(fresh) == 1; }));
    // The connection that asked is closed, not the one whose user was logged out.
    EXPECT_EQ(svr.Closes(kim), 0);
}

TEST_F(LoginCommands, LogoutRequestsWithMissingMembersOrUnknownIds) {
    auto c = Connect();
    Send(c, R"({"cmd":"LOGOUT","usrid":"kim"})");
    Send(c, R"({"cmd":"LOGOUTREQ","usrid":"kim"})");
    Send(c, R"({"cmd":"LOGOUT","usrid":"nobody","pass":"x"})");
    Send(c, R"({"cmd":"LOGOUTREQ","usrid":"nobody","pass":"x"})");
    EXPECT_EQ(svr.TextsFor(c),
              (Texts{Msg("LOGOUT", "E011", "요청정보오류"), Msg("LOGIN", "E011", "요청정보오류"),
                     Msg("LOGOUT", "E013", "접속중이지 않습니다"),
                     Msg("LOGOUT", "E013", "접속중이지 않습니다")}));
    // A close would come late, so a count of zero read at once would prove little.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(svr.Closes(c), 0);
}

TEST_F(LoginCommands, UserListAndFindUser) {
    auto kim = Login("kim");
    Send(kim, R"({"cmd":"USRLIST"})");
    Send(kim, R"({"cmd":"FINDUSER","usrid":"kim"})");
    Send(kim, R"({"cmd":"FINDUSER","usrid":"lee"})");
    Send(kim, R"({"cmd":"FINDUSER"})");
    // FINDUSER entries leave out roomno and stat, and an ID that is not found gives an empty list
    // with E000, not an error.
    EXPECT_EQ(After(kim, 1),
              (Texts{R"({"cmd":"USRLIST","code":"E000","data":[{"userid":"kim", "nickname":"", )"
                     R"("gcode":"G1", "roomno":"-2", "stat":0}]})",
                     R"({"cmd":"FINDUSER","code":"E000","data":[{"userid":"kim", "nickname":"", )"
                     R"("gcode":"G1"}]})",
                     R"({"cmd":"FINDUSER","code":"E000","data":[]})",
                     Msg("FINDUSER", "E015", "명령어 문법오류 (JSON)")}));
}

TEST_F(LoginCommands, ALoginHandledAfterItsConnectionClosedLeavesTheIdFree) {
    // The close completed (and its disconnect event found nobody to log out) while the
    // LOGIN was still being handled on another worker.
    auto gone = Connect();
    // Set by hand before the request, which fixes the order of the race without a second thread.
    gone->FRemoved = true;
    Send(gone, R"({"cmd":"LOGIN","usrid":"ghost","pass":"pw","gcode":"G1"})");
    EXPECT_FALSE(cmd.Tessil_IsExistsUser("ghost"));
    EXPECT_NE(gone->FLoginState, 1);
    // An empty text means that the user indexes agree, so the undone login left no half entry
    // behind.
    EXPECT_EQ(cmd.GameInfo().IndexMismatch(), "");
    auto again = Login("ghost");
    EXPECT_EQ(svr.TextsFor(again).back(), Msg("LOGIN", "E000", text::LoginOk));
}

TEST_F(LoginCommands, TheDisconnectPathTakesTheUserOutOfItsRoomAndTheLobby) {
    auto kim = Master("kim", "OPEN", "CONT", "roompass");
    auto lee = Member("lee", kim->FRoomNo, "roompass");
    // Taken after lee has entered, so that After returns just what kim receives from the exit
    // onwards.
    const size_t seen = svr.TextsFor(kim).size();
    // What the window's disconnect handler does.
    cmd.Tessil_ExitRoom(lee);
    cmd.Tessil_CheckLogout(lee);
    EXPECT_FALSE(cmd.Tessil_IsExistsUser("lee"));
    // The room exit and the logout together send kim one text; the logout adds none.
    EXPECT_EQ(After(kim, seen), Texts{Msg("USROUT", "E000", "플레이어 퇴실: lee")});
    // The master drops too: the room goes with him.
    cmd.Tessil_ExitRoom(kim);
    cmd.Tessil_CheckLogout(kim);
    // No member is left to keep the room, and both users are gone from the lobby.
    EXPECT_EQ(cmd.Tessil_Check_RoomCount(), 0);
    EXPECT_EQ(cmd.GameInfo().UserCount(), 0);
}

}  // namespace
}  // namespace tessil
