// The command handler: LOGIN, LOGOUT, LOGOUTREQ, the disconnect clean-up, forwarding.
// Request workers, the disconnect event, the window thread; no lock of its own.
#include "server/CmdLineObject.h"

#include "protocol/ClientProtocol.h"
#include "server/DataMod.h"

namespace tessil {

// Answers login and logout requests and passes user and room calls on to the TGameUserInfo it
// owns. A login reads its fields, then runs a fixed series of checks, lists the user and marks the
// client record before the success reply is sent. A logout runs in three steps, reading, deciding
// and answering, and logoutGuard_ keeps the failure counts that link them. Replies and disconnects
// go through whatever NetMesg() yields and are dropped when it yields nothing.
TCmdLineObject::TCmdLineObject(IMsgTransport* svr, const TDataMod* dataMod)
    : FSvrNet(svr), FGameInfo(std::make_unique<TGameUserInfo>()), dataMod_(dataMod) {}

TCmdLineObject::~TCmdLineObject() {
    // Runs before the members are destroyed, so the user and room data are cleared while FGameInfo
    // is still whole.
    FGameInfo->ClearAllData();
}

void TCmdLineObject::SetNetMesg(std::shared_ptr<TNetMesg> netMesg) {
    FGameInfo->SetNetMesg(std::move(netMesg));
}

void TCmdLineObject::Reply(std::string_view text, const TClientRecPtr& client) const {
    // The reply path is fetched once into a local, so the test and the call use the same one even
    // if it is replaced in between.
    if (auto net = NetMesg()) net->Tessil_SendString(text, client);
}

void TCmdLineObject::ReplyList(std::string_view text, const TClientRecPtr& client) const {
    if (auto net = NetMesg()) {
        net->Tessil_SendString(text, client);
        // The charge follows the send and uses the byte length of the text as passed in. Reply, by
        // contrast, charges nothing.
        net->ChargeReply(client, text.size());
    }
}

void TCmdLineObject::Disconnect(const TClientRecPtr& client, int32_t pause) const {
    if (auto net = NetMesg()) net->Tessil_Disconnect_Client(client, pause);
}

bool TCmdLineObject::Tessil_IsRegisteredUser(std::string_view, std::string_view) const {
    return true;
}

bool TCmdLineObject::Tessil_IsExistsUser(std::string_view usrid) const {
    return FGameInfo->IsExistsUser(usrid);
}

std::shared_ptr<TRoomObject> TCmdLineObject::Tessil_SearchPlayer(std::string_view usrid) const {
    return FGameInfo->SearchPlayerRoom(usrid);
}

bool TCmdLineObject::Tessil_Process_Login(const TClientRecPtr& client, const TJsonValue& request) {
    std::string usrid, pass, gcode;
    // The fields are read in order and the first bad one ends the reading; whichever it was, the
    // client gets the same E015 answer.
    if (!ReadField(request, "usrid", TField::UserId, limits_, usrid) ||
        !ReadField(request, "pass", TField::Password, limits_, pass) ||
        !ReadField(request, "gcode", TField::GameCode, limits_, gcode)) {
        Reply(MakeMsgForClient("LOGIN", code::E015, text::LoginFormat), client);
        return false;
    }
    if (!Process_Login(client, usrid, pass, gcode)) return false;
    // Reset only after a successful login, so a refused second login on a connection leaves the
    // game state of the running session alone.
    client->FGameStat = 0;
    return true;
}

bool TCmdLineObject::Process_Login(const TClientRecPtr& client, std::string_view usrid,
                                   std::string_view pass, std::string_view gcode) {
    // One login per connection: a second one would list another user over the same
    // record, whose identity the second login overwrites.
    if (client->FLoginState == 1) {
        Reply(MakeMsgForClient("LOGIN", code::E013, text::AlreadyLoggedIn), client);
        return false;
    }
    if (!Tessil_IsRegisteredUser(usrid, pass)) {
        Reply(MakeMsgForClient("LOGIN", code::E012, text::LoginIdPassError), client);
        return false;
    }
    // This gives the precise E013 answer for an ID that is already listed. It is a separate call
    // from AddNewUser, whose own result decides whether the login succeeds; a failure there is
    // answered with E014.
    if (FGameInfo->IsExistsUser(usrid)) {
        Reply(MakeMsgForClient("LOGIN", code::E013, text::AlreadyLoggedIn), client);
        return false;
    }
    std::string name, info, tagId;
    // Without a data module the three strings stay empty and the login goes on.
    if (dataMod_ != nullptr) dataMod_->DB_GetUserInfo(usrid, name, info, tagId);
    if (FGameInfo->AddNewUser(client, usrid, pass, tagId, gcode, name, "", info)) {
        // The record is updated before the reply goes out, so a request the client sends on seeing
        // E000 already finds it logged in.
        client->FLoginState = 1;
        client->FRoomNo = -2;
        Reply(MakeMsgForClient("LOGIN", code::E000, text::LoginOk), client);
        return true;
    }
    // A failed listing also writes the record, which leaves it logged out with the same FRoomNo as
    // after a fresh login.
    client->FLoginState = 0;
    client->FRoomNo = -2;
    Reply(MakeMsgForClient("LOGIN", code::E014, text::LoginAddFailed), client);
    return false;
}

std::optional<TCmdLineObject::TLogoutRequest> TCmdLineObject::Tessil_ReadLogout(
    const TClientRecPtr& client, const TJsonValue& request, bool force) {
    TLogoutRequest r;
    // The password is read only if the ID was good, and the registration check below runs only if
    // both were, so it never sees half-read fields.
    const bool read = ReadField(request, "usrid", TField::UserId, limits_, r.usrid) &&
                      ReadField(request, "pass", TField::Password, limits_, r.pass);
    const bool registered = read && Tessil_IsRegisteredUser(r.usrid, r.pass);
    // The forced form answers a bad request as a LOGIN does.
    if (!read || (force && !registered)) {
        // A forced request gets "LOGIN" E011 both for bad fields and for an unregistered user. An
        // unforced one gets "LOGOUT" E011 here for bad fields only; its unregistered case falls
        // through to E012 below.
        Reply(MakeMsgForClient(force ? "LOGIN" : "LOGOUT", code::E011, text::RequestInfoError),
              client);
        return std::nullopt;
    }
    if (!registered) {
        Reply(MakeMsgForClient("LOGOUT", code::E012, text::LoginIdPassError), client);
        return std::nullopt;
    }
    // A connection that has guessed wrong too often is being closed; it gets nothing more.
    if (logoutGuard_.ConnectionSpent(*client)) return std::nullopt;
    return r;
}

// Decides and carries out the logout but sends nothing, so the answer can be given separately by
// Tessil_AnswerLogout.
TGameUserInfo::TLogoutResult TCmdLineObject::Tessil_DecideLogout(std::string_view usrid,
                                                                 const TClientRec* requester,
                                                                 std::string_view pass) {
    // Another connection's user: only its own password may end its session, and a user ID
    // under attack is locked for a while, whatever the password.
    const bool locked = logoutGuard_.IsLocked(usrid);
    const auto verdict = FGameInfo->LogoutChecked(usrid, requester, pass, !locked);
    // A refusal counts against the user ID here, also while that ID is locked. The count for the
    // connection is kept separately, when the refusal is answered.
    if (verdict == TGameUserInfo::TLogoutResult::Refused) logoutGuard_.FailedUser(usrid);
    return verdict;
}

void TCmdLineObject::Tessil_AnswerLogout(const TClientRecPtr& client,
                                         TGameUserInfo::TLogoutResult verdict) {
    switch (verdict) {
        case TGameUserInfo::TLogoutResult::Done:
            // The reply is handed over before the disconnect is requested; in the reverse order
            // the client could lose its answer.
            Reply(kLogoutOkMsg, client);
            Disconnect(client, 500);
            break;
        case TGameUserInfo::TLogoutResult::Refused:
            Reply(MakeMsgForClient("LOGOUT", code::E012, text::LoginIdPassError), client);
            // The refusal is sent first, then counted. Once the guard reports that this connection
            // has failed too often it is closed, and further logout requests still arriving on it
            // are dropped in Tessil_ReadLogout.
            if (logoutGuard_.FailedConnection(*client)) Disconnect(client, 500);
            break;
        case TGameUserInfo::TLogoutResult::NotListed:
            // A user who is not listed costs the connection nothing: no failure is counted and it
            // stays open.
            Reply(MakeMsgForClient("LOGOUT", code::E013, text::NotLoggedInUser), client);
            break;
    }
}

// An empty result means there is nothing left to answer: the error reply was already sent, or the
// connection is spent and gets none. Callers must not reply again in that case.
std::optional<TGameUserInfo::TLogoutResult> TCmdLineObject::Tessil_DecideLogoutRequest(
    const TClientRecPtr& client, const TJsonValue& request, bool force) {
    const auto r = Tessil_ReadLogout(client, request, force);
    if (!r) return std::nullopt;
    return Tessil_DecideLogout(r->usrid, client.get(), r->pass);
}

void TCmdLineObject::Tessil_Process_Logout(const TClientRecPtr& client, const TJsonValue& request,
                                           bool force) {
    // The verdict is tested as an optional, so any verdict, including Refused and NotListed, leads
    // to an answer.
    if (const auto verdict = Tessil_DecideLogoutRequest(client, request, force))
        Tessil_AnswerLogout(client, *verdict);
}

void TCmdLineObject::Tessil_CheckLogout(const TClientRecPtr& client) {
    // A null client is ignored. This path asks for no password, bypasses the logout guard and
    // sends no reply from here, as it serves a connection that has closed.
    if (client) FGameInfo->LogoutClient(client);
}

std::string TCmdLineObject::Tessil_GetAllUserList() const {
    return FGameInfo->GetAllUserList();
}

std::string TCmdLineObject::Tessil_FindUserID(std::string_view usrid) const {
    return FGameInfo->FindUserID(usrid);
}

std::string TCmdLineObject::Tessil_GetRoomList(int32_t roomNo) {
    return FGameInfo->GetRoomList(roomNo);
}

bool TCmdLineObject::Tessil_MakeRoom(std::string_view subject, std::string_view pass,
                                     std::string_view roomtype, std::string_view roomterm,
                                     std::string_view gamecode, const TClientRecPtr& client) {
    // Like the other forwarding methods below, this adds no check and no reply of its own; the
    // bool is the verdict of FGameInfo, handed back unchanged. Field limits therefore have to be
    // applied before the call.
    return FGameInfo->MakeRoom(subject, pass, roomtype, roomterm, gamecode, client);
}

bool TCmdLineObject::Tessil_EnterRoom(int32_t roomNo, std::string_view pass,
                                      std::string_view gamecode, const TClientRecPtr& client,
                                      std::string_view welcome, std::string_view announce) {
    return FGameInfo->EnterRoom(roomNo, pass, gamecode, client, welcome, announce);
}

bool TCmdLineObject::Tessil_ExitRoom(const TClientRecPtr& client, int32_t roomNo,
                                     std::string_view pass, std::string_view gamecode) {
    return FGameInfo->ExitRoom(client, roomNo, pass, gamecode);
}

bool TCmdLineObject::Tessil_ExitRoom(const TClientRecPtr& client) {
    // The short form gives no room details, only placeholders, so the client record is all that
    // tells FGameInfo who is leaving.
    return FGameInfo->ExitRoom(client, 0, "", "");
}

bool TCmdLineObject::Tessil_BroadcastMsgToRoom(std::string_view cmd, int32_t roomNo,
                                               std::string_view msg, const TClientRecPtr& client) {
    return FGameInfo->BroadcastMsgToRoom(cmd, roomNo, msg, client);
}

bool TCmdLineObject::Tessil_BroadcastStatMsgToRoom(std::string_view cmd, std::string_view msg,
                                                   const TClientRecPtr& client, int32_t mode) {
    return FGameInfo->BroadcastStatMsgToRoom(cmd, msg, client, mode);
}

// The mode is accepted but ignored: every value leads to the same reset.
bool TCmdLineObject::Tessil_ResetRoom(std::string_view cmd, std::string_view msg,
                                      const TClientRecPtr& client, int32_t /*mode*/) {
    return FGameInfo->ResetRoom(cmd, msg, client);
}

bool TCmdLineObject::Tessil_CheckEndGame(std::string_view cmd, std::string_view msg,
                                         const TClientRecPtr& client) {
    return FGameInfo->CheckEndGame(cmd, msg, client);
}

bool TCmdLineObject::Tessil_SendMesgToUser(std::string_view cmd, std::string_view usrid,
                                           std::string_view msg, const TClientRecPtr& client) {
    return FGameInfo->SendMesgToUser(cmd, usrid, msg, client);
}

bool TCmdLineObject::Tessil_ChangeRoomStat(const TClientRecPtr& client, int32_t state) {
    return FGameInfo->ChangeRoomStat(client, state);
}

int32_t TCmdLineObject::Tessil_Check_RoomCount() const {
    return FGameInfo->Check_RoomCount();
}

int32_t TCmdLineObject::Tessil_Check_ClientConnection() const {
    // Copied to a local so that the null test and both calls use one pointer. With no server, or
    // one that is switched off, the count is 0.
    IMsgTransport* svr = FSvrNet;
    return svr != nullptr && svr->IsActive() ? svr->GetClientCount() : 0;
}

}  // namespace tessil
