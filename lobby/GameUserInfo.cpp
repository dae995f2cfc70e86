// The lobby registry's life cycle and user operations (login, logout, lists, clearing).
// Called from request workers, the disconnect event and the window thread.
#include "lobby/GameUserInfo.h"

#include <exception>
#include <vector>

#include "lobby/UserListItems.h"
#include "platform/AppLog.h"
#include "protocol/TextCheck.h"
#include "protocol/TextUtils.h"

namespace tessil {

// Keeps the lobby's users in two views that have to agree: a map by user ID, and an index by
// connection that can be read without the registry's lock. Logging in fills both under FSafeGuard;
// logging out first ends the room membership, then removes the user from both. Lookups by ID and
// the text lists take the registry's lock, while a lookup by connection takes only the index lock.
// What is sent goes through a replaceable reply path that has its own small mutex.
TGameUserInfo::TGameUserInfo() = default;

TGameUserInfo::~TGameUserInfo() {
    ClearAllData();
}

void TGameUserInfo::SetNetMesg(std::shared_ptr<TNetMesg> netMesg) {
    // The queue gets its copy first, because the move below leaves the parameter empty.
    chat_->SetNet(netMesg);
    std::lock_guard<std::mutex> lock(netGuard_);
    netMesg_ = std::move(netMesg);
}

// Returns a counted pointer, so a caller can go on using the reply path after SetNetMesg has
// replaced it, without holding netGuard_ while sending.
std::shared_ptr<TNetMesg> TGameUserInfo::NetMesg() const {
    std::lock_guard<std::mutex> lock(netGuard_);
    return netMesg_;
}

void TGameUserInfo::SetNetSvr(IMsgTransport* svr) {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    FNetSvr = svr;
}

void TGameUserInfo::sendLocked(std::string_view text, const TClientRecPtr& client) const {
    // With no reply path set the message is dropped and the caller is not told.
    if (auto net = NetMesg()) net->Tessil_SendString(text, client);
}

int32_t TGameUserInfo::UserCount() const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    return static_cast<int32_t>(FTessil_UserList.size());
}

int32_t TGameUserInfo::RoomCount() const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    return static_cast<int32_t>(FTessil_RoomList.size());
}

bool TGameUserInfo::AddUser(const std::shared_ptr<TUserObject>& usr) {
    if (!usr || !usr->Client()) return false;
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // try_emplace leaves the map as it was when the ID is taken, and the early return then
        // keeps the index untouched too.
        if (!FTessil_UserList.try_emplace(usr->Get_UserID(), usr).second) return false;
        indexUserLocked(usr->Client().get(), usr);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TGameUserInfo::AddNewUser(const TClientRecPtr& client, std::string_view usrid,
                               std::string_view pass, std::string_view tagId,
                               std::string_view gcode, std::string_view name, std::string_view nick,
                               std::string_view info) {
    if (!client) return false;
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // A connection whose close has completed is not listed: its disconnect event (which
        // may run while a LOGIN of it is still being handled) logs out under this lock, and
        // would otherwise find nobody and leave the ID taken by a connection that is gone.
        if (client->FRemoved.load()) return false;
        // Has to come before the user object is built: building it writes the identity into the
        // client record, and a refused login must not change that record.
        if (FTessil_UserList.count(std::string(usrid)) != 0) return false;
        auto usr =
            std::make_shared<TUserObject>(usrid, pass, tagId, gcode, name, nick, info, 0, client);
        // Indexed before the next line, which moves usr away.
        indexUserLocked(client.get(), usr);
        FTessil_UserList.emplace(std::string(usrid), std::move(usr));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool TGameUserInfo::IsExistsUser(std::string_view usrid) const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    return FTessil_UserList.count(std::string(usrid)) != 0;
}

// The returned pointer keeps the user object alive past a logout, which also puts off its
// destructor and the room number that writes.
std::shared_ptr<TUserObject> TGameUserInfo::GetUser(std::string_view usrid) const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    auto it = FTessil_UserList.find(std::string(usrid));
    return it == FTessil_UserList.end() ? nullptr : it->second;
}

// Takes only the shared index lock, so the lookup does not wait for a long registry operation such
// as building the user list.
std::shared_ptr<TUserObject> TGameUserInfo::GetUserByClient(const TClientRec* client) const {
    std::shared_lock index(indexGuard_);
    auto it = usersByClient_.find(client);
    return it == usersByClient_.end() ? nullptr : it->second;
}

bool TGameUserInfo::IsListedClient(const TClientRecPtr& client) const {
    return client && GetUserByClient(client.get()) != nullptr;
}

// The check and the logout share one hold of the lock, so the entry checked is the entry removed.
// Say a user is listed on connection A: a request from A succeeds whatever the password, one from
// B needs the right password, and with comparePassword false B is refused outright. An exception
// also counts as Refused.
TGameUserInfo::TLogoutResult TGameUserInfo::LogoutChecked(std::string_view usrid,
                                                          const TClientRec* requester,
                                                          std::string_view pass,
                                                          bool comparePassword) {
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        auto it = FTessil_UserList.find(std::string(usrid));
        if (it == FTessil_UserList.end()) return TLogoutResult::NotListed;
        if (it->second->Client().get() != requester &&
            (!comparePassword || !ConstantTimeEquals(it->second->Get_Pasword(), pass)))
            return TLogoutResult::Refused;
        // No owner is passed, since the requester may be a different connection from the one that
        // holds the seat.
        logoutLocked(usrid, nullptr);
        return TLogoutResult::Done;
    } catch (const std::exception&) {
        return TLogoutResult::Refused;
    }
}

// FSafeGuard must be held. The room is left first, while the user is still listed. A false result
// means only that the ID was not listed; the room exit has been tried by then.
bool TGameUserInfo::logoutLocked(std::string_view usrid, const TClientRec* owner) {
    exitRoomLocked(usrid, owner, 0, "", "");
    auto it = FTessil_UserList.find(std::string(usrid));
    if (it == FTessil_UserList.end()) return false;
    // Taken out of the map before the erase, because the index check and the record update below
    // still need the object.
    std::shared_ptr<TUserObject> usr = std::move(it->second);
    FTessil_UserList.erase(it);
    {
        std::unique_lock index(indexGuard_);
        auto byClient = usersByClient_.find(usr->Client().get());
        // Removed only if it still refers to this user object, so an entry for another user on the
        // same connection survives.
        if (byClient != usersByClient_.end() && byClient->second == usr)
            usersByClient_.erase(byClient);
    }
    usr->Client()->FGameStat = 0;
    return true;  // usr's destructor sets the record's room number to -2
}

bool TGameUserInfo::LogoutUser(std::string_view usrid) {
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        return logoutLocked(usrid, nullptr);
    } catch (const std::exception&) {
        return false;
    }
}

bool TGameUserInfo::LogoutClient(const TClientRecPtr& client) {
    if (!client) return false;
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        const std::string usrid = client->FUsrID;
        // Reading the index without indexGuard_ is sound here, because its writers also need
        // FSafeGuard.
        if (usersByClient_.count(client.get()) == 0) {
            // The user may have logged in again on another connection meanwhile; only a
            // room membership of this connection is left to end.
            exitRoomLocked(usrid, client.get(), 0, "", "");
            return false;
        }
        // Passing the connection as owner limits the room exit to a seat held by this connection.
        return logoutLocked(usrid, client.get());
    } catch (const std::exception&) {
        return false;
    }
}

std::string TGameUserInfo::FindUserID(std::string_view usrid) const {
    std::string item;
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        auto it = FTessil_UserList.find(std::string(usrid));
        if (it != FTessil_UserList.end()) {
            const TClientRec& c = *it->second->Client();
            AppendFindUserItem(item, {c.FUsrID, c.FUserNick, c.FGCode});
        }
    } catch (const std::exception& e) {
        filelog::Write("FindUserID", e.what());
        // Drops a half-written item, so a failure gives "[]", the same answer as an unknown ID.
        item.clear();
    }
    return "[" + item + "]";
}

std::string TGameUserInfo::GetAllUserList() const {
    // Built in place under the registry's lock, which it holds for its whole length: no
    // string per user, and room for a typical item each reserved up front.
    constexpr size_t kTypicalItemBytes = 96;
    std::string list = "[";
    try {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // The 2 is for the brackets: 100 users reserve 100 * 96 + 2 = 9602 bytes. Longer items
        // only make the string grow.
        list.reserve(FTessil_UserList.size() * kTypicalItemBytes + 2);
        for (const auto& [id, usr] : FTessil_UserList) {
            // Connections being shut down are left out, so the list can be shorter than UserCount.
            if (!usr || !usr->Client() || usr->Client()->FShutdown) continue;
            const TClientRec& c = *usr->Client();
            // A size of 1 means only the opening bracket is there. Testing the size rather than
            // the position avoids a leading comma when the first users are skipped.
            if (list.size() > 1) list += ',';
            AppendUserListItem(list, {c.FUsrID, c.FUserNick, c.FGCode, c.FRoomNo, c.FGameStat});
        }
    } catch (const std::exception& e) {
        filelog::Write("GetAllUserList-2", e.what());
        // Discards what was built so far; with the bracket added below the reply is an empty list,
        // not a cut-off one.
        list = "[";
    }
    list += ']';
    return list;
}

void TGameUserInfo::ClearAllData() {
    // Objects are released after the lock: their destructors touch only client records.
    TRoomMap rooms;
    TUserMap users;
    auto net = NetMesg();
    {
        std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
        // A chat may be fanning out to a room under its order lock alone.
        for (auto& [key, room] : FTessil_RoomList) {
            std::lock_guard<std::recursive_mutex> order(room->FOrderGuard);
            // Waiting chat is sent while the members are still there; after the clear it would
            // have nobody to go to.
            drainChatLocked(*room);
            room->FUserList.clear();
        }
        rooms.swap(FTessil_RoomList);
        users.swap(FTessil_UserList);
        roomsByNo_.clear();
        // Holds plain pointers to rooms, so it is emptied while the swapped-out map still keeps
        // those rooms alive.
        seats_.clear();
        {
            // The local maps still own the users and rooms, so these clears only drop references
            // and their destructors do not run under the index lock.
            std::unique_lock index(indexGuard_);
            usersByClient_.clear();
            roomOfClient_.clear();
        }
        // Each close is a scheduler entry 100 ms from now; nobody waits for it.
        if (net) {
            // By now the registry is empty, so a disconnect event that follows finds no listed
            // user and LogoutClient returns false.
            for (const auto& [id, usr] : users) net->Tessil_Disconnect_Client(usr->Client(), 100);
        }
    }
}

std::string TGameUserInfo::IndexMismatch() const {
    std::lock_guard<std::recursive_mutex> lock(FSafeGuard);
    std::string out;
    // Equal counts together with a successful lookup for each user below also rule out leftover
    // index entries.
    if (usersByClient_.size() != FTessil_UserList.size()) out += "users by connection: count;";
    for (const auto& [id, usr] : FTessil_UserList) {
        auto it = usersByClient_.find(usr->Client().get());
        if (it == usersByClient_.end() || it->second != usr) out += "user " + id + ";";
    }
    if (roomsByNo_.size() != FTessil_RoomList.size()) out += "rooms by number: count;";
    size_t members = 0;
    for (const auto& [key, room] : FTessil_RoomList) {
        auto it = roomsByNo_.find(room->FRoomNo);
        if (it == roomsByNo_.end() || it->second != room) out += "room " + key + ";";
        members += room->FUserList.size();
        for (const auto& [id, member] : room->FUserList) {
            // An ID may have several seats, so the whole range is searched for this room.
            auto [first, last] = seats_.equal_range(id);
            bool found = false;
            for (auto s = first; s != last; ++s) found = found || s->second == room.get();
            if (!found) out += "seat " + id + ";";
            auto seat = roomOfClient_.find(member.Client.get());
            if (seat == roomOfClient_.end() || seat->second != room) out += "room of " + id + ";";
        }
    }
    // Catches leftover seats that the walk above cannot see: with three rooms of two members, a
    // seventh entry is reported here.
    if (seats_.size() != members) out += "seats: count;";
    if (roomOfClient_.size() != members) out += "rooms by connection: count;";
    // The reverse check: a numbered room must be listed under its master's ID. This also finds a
    // room whose master changed without its key in the room map following.
    for (const auto& [no, room] : roomsByNo_) {
        auto it = FTessil_RoomList.find(room->FMasterid);
        if (it == FTessil_RoomList.end() || it->second != room)
            out += "stray room " + room->FMasterid + " members " +
                   std::to_string(room->FUserList.size()) + ";";
    }
    return out;
}

}  // namespace tessil
